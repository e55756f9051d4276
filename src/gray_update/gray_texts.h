#pragma once
// What the gray channel's windows and commands say to the user, in one place.

#include <string_view>

namespace qm::gray_update {

// Refusals shared by the commands of the versions window.
inline constexpr std::string_view unsupported_text = "当前安装形式不支持灰度更新。";
inline constexpr std::string_view version_busy_text = "另一个版本操作正在进行，请稍后重试。";

// The gray-update windows.
inline constexpr std::string_view gray_window_refusal = "此窗口无法执行该操作。";

// The versions and enrollment windows.
inline constexpr std::string_view enrollment_window_failed_text = "无法打开设备登记窗口。";
inline constexpr std::string_view versions_window_failed_text = "无法打开版本管理。";
inline constexpr std::string_view not_enrolled_text = "这台设备尚未登记。";
inline constexpr std::string_view enrollment_window_title = "Quillmar · 设备登记";

// The machine code.
inline constexpr std::string_view enrolled_machine_code_text = "请先退出当前灰度，再复制机器码。";

// Looking for an update.
inline constexpr std::string_view check_unavailable_text = "暂时无法检查更新，请稍后重试。";
inline constexpr std::string_view gray_manifest_invalid_text = "灰度更新元数据无效，请联系发布管理员。";

// The rollout service.
inline constexpr std::string_view rollout_failed_text = "无法核对灰度更新资格，请稍后重试或打开版本管理。";
inline constexpr std::string_view rollout_stopped_text = "这台设备的更新已暂停或撤回，安装已停止。";
inline constexpr std::string_view leave_failed_text = "无法退出灰度，请联网后重试。";
inline constexpr std::string_view gray_download_failed_text = "无法下载或验签灰度更新，请稍后重试。";

// Downloading a gray update.
inline constexpr std::string_view gray_signature_failed_text = "灰度更新验签失败，安装已停止。";

}  // namespace qm::gray_update
