#pragma once
// The bring-up room's texts for the user.

#include <string>
#include <string_view>

namespace qm::bring_up {

// The result of a bring-up that the application's exit overtook.
inline constexpr std::string_view app_exiting = "Quillmar 正在退出";
// What a second program on the same folders meets while the first runs a backend there.
inline constexpr std::string_view home_open_elsewhere = "这个家已经在另一个 Quillmar 窗口里打开了，这里不再启动它";
// A verb that finds another piece of work on the home running: the head, the
// work's name, the tail.
inline constexpr std::string_view home_busy_head = "本机服务正在";
inline constexpr std::string_view home_busy_tail = "，请等它完成后再试。";
// A verb on the home's folder while another program runs a backend from it.
inline constexpr std::string_view folder_in_use_elsewhere =
    "另一个 Quillmar 服务器正在使用它的文件夹，所以没有改动任何内容。请先停止那个服务器，然后再试一次。";
// The data folder's lock file cannot be used, though no other program holds
// it: it is a link, a folder or another kind of file; the disk it is on is
// mounted read-only; or that disk is full. Each names the file.
inline std::string folder_lock_unusable_text(std::string_view file) {
    return "数据文件夹的锁文件 " + std::string(file) +
           " 无法使用：它必须是一个可以写入的普通文件，不能是链接、文件夹或其他种类的文件。请把它移走后再试。";
}
inline std::string folder_lock_read_only_text(std::string_view file) {
    return "数据文件夹的锁文件 " + std::string(file) + " 无法写入：数据文件夹所在的磁盘是只读的。请让它可以写入后再试。";
}
inline std::string folder_lock_disk_full_text(std::string_view file) {
    return "数据文件夹的锁文件 " + std::string(file) + " 无法写入：数据文件夹所在的磁盘已满。请腾出一些空间后再试。";
}
// After one of those, in the answer of a verb that changes the saved wish
// to run the home under the folder's lock: nothing of it was saved.
inline constexpr std::string_view wish_not_saved_tail = "这次的更改没有保存。";
inline constexpr std::string_view home_state_unavailable = "本机服务状态不可用，请稍后重试。";
// A failed bring-up: the line on standard error and the main window's title
// (after the product name), each followed by the failure's text.
inline constexpr std::string_view connect_failed_line = "连接后端失败: ";
inline constexpr std::string_view connect_failed_title = " · 没有连上后端：";
// The line on standard error when the data folder could not be put right at
// launch, followed by why.
inline constexpr std::string_view settle_failed_line = "没能整理上次留下的数据文件夹: ";

}  // namespace qm::bring_up
