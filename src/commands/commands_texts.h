#pragma once
// The command room's texts for the user: the refusals of commands this build
// does not offer, and what a blocking command answers when its work ends
// without an answer.

#include <string_view>

namespace qm::commands {

inline constexpr std::string_view site_fetch_unsupported = "这一版还没有这项功能";
inline constexpr std::string_view runner_add_unsupported = "这一版还不能把这台电脑接给 agent 用";

inline constexpr std::string_view share_unfinished = "画面分享操作未完成";
inline constexpr std::string_view computers_unreadable = "无法读取电脑状态";
inline constexpr std::string_view computer_remove_unfinished = "未能移除电脑配对";
inline constexpr std::string_view pair_preview_unfinished = "无法核对家的身份";
inline constexpr std::string_view pair_confirm_unfinished = "配对未完成";
inline constexpr std::string_view folder_settings_unfinished = "本机文件夹设置无法完成";

}  // namespace qm::commands
