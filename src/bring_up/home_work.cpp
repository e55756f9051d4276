/*
 * Builds the busy text a verb shows when other work holds the home, setting that work's Chinese
 * name between a shared head and tail.
 */
#include "bring_up/home_work.h"

#include <string_view>

#include "bring_up/bring_up_texts.h"

namespace qm::bring_up {

namespace {

std::string_view work_name(HomeWork work) {
    switch (work) {
        case HomeWork::backup: return "备份";
        case HomeWork::restore: return "恢复备份";
        case HomeWork::export_home: return "导出搬家包";
        case HomeWork::import_home: return "导入搬家包";
        case HomeWork::erase: return "清除";
        case HomeWork::setup: return "设置";
        case HomeWork::settle: return "收尾上次运行留下的工作";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new one has no name.
    return "处理";
}

}  // namespace

std::string home_busy_text(HomeWork work) {
    return std::string(home_busy_head) + std::string(work_name(work)) + std::string(home_busy_tail);
}

}  // namespace qm::bring_up
