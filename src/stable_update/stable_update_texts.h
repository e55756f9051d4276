#pragma once
// The stable update's texts for the user.

#include <string_view>

namespace qm::stable_update {

// The search and the offer.
inline constexpr std::string_view updater_unavailable_text = "更新组件不可用，请打开下载页查看最新版本。";
inline constexpr std::string_view check_failed_text = "无法检查更新，请稍后重试。";
inline constexpr std::string_view insecure_download_text = "更新包地址无效，请从下载页安装。";
inline constexpr std::string_view installer_mismatch_text = "更新包与已安装的 Quillmar 不匹配，请从下载页安装。";
inline constexpr std::string_view up_to_date_text = "Quillmar 已经是最新版本。";
inline constexpr std::string_view no_gray_update_text = "这台设备目前没有可用的灰度更新。";
inline constexpr std::string_view dialog_failed_text = "无法打开更新窗口。";
// The offer's question: the head, the version, then the tail.
inline constexpr std::string_view offer_question_head = "下载并安装 Quillmar ";
inline constexpr std::string_view offer_question_tail = "？\n\n安装后 App 会自动重启，本机正在进行的对话会中断。";

// The download and the installation.
inline constexpr std::string_view download_failed_text = "无法下载或验签更新，请稍后重试或从下载页安装。";
inline constexpr std::string_view install_task_failed_text = "无法完成安装，请稍后重试。";
inline constexpr std::string_view backend_starting_text = "本机服务正在启动，请稍后安装更新。";
inline constexpr std::string_view setup_running_text = "本机服务正在设置，请稍后安装更新。";
inline constexpr std::string_view launch_failed_text = "无法启动更新安装程序。请稍后重试或从下载页安装。";

}  // namespace qm::stable_update
