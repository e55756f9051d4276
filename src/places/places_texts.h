#pragma once
// The places room's texts for the user.

#include <string>
#include <string_view>

namespace qm::places {

inline constexpr std::string_view server_address_refused = "只能打开 https 地址，或这台电脑上的 http 地址";
inline constexpr std::string_view server_list_full = "列表里的服务太多了，先移除一些";

// Another program on this profile kept the state files locked for the whole wait.
inline constexpr std::string_view state_files_busy = "本机服务正在保存设置，请等它完成后再试。";

// A state file that did not read, kept aside instead of replaced (followed by where).
inline constexpr std::string_view unreadable_state_file_kept = "一个状态文件无法读取，已原样保留在：";
// A start refused because the home's folder is not there: where its data is.
inline std::string home_missing_text(std::string_view data_at) {
    return "这里没有本机的家，所以没有启动它，也没有新建一个空的家。它的数据在 " + std::string(data_at) + " 中。";
}

}  // namespace qm::places
