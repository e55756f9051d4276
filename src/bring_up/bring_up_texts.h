#pragma once
// The bring-up room's texts for the user.

#include <string_view>

namespace qm::bring_up {

// The result of a bring-up that the application's exit overtook.
inline constexpr std::string_view app_exiting = "Quillmar 正在退出";
// What a second program on the same folders meets while the first runs a backend there.
inline constexpr std::string_view home_open_elsewhere = "这个家已经在另一个 Quillmar 窗口里打开了，这里不再启动它";
inline constexpr std::string_view home_state_unavailable = "本机服务状态不可用，请稍后重试。";
// A failed bring-up: the line on standard error and the main window's title
// (after the product name), each followed by the failure's text.
inline constexpr std::string_view connect_failed_line = "连接后端失败: ";
inline constexpr std::string_view connect_failed_title = " · 没有连上后端：";

}  // namespace qm::bring_up
