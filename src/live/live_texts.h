#pragma once
// The live room's texts for the user.

#include <string_view>

namespace qm::live {

inline constexpr std::string_view bad_page_path = "页面地址不对";
inline constexpr std::string_view bad_address = "地址不对";
inline constexpr std::string_view https_only = "只能打开 https 地址";

inline constexpr std::string_view consent_title = "连接 AI 应用";
inline constexpr std::string_view model_settings_title = "配置模型";
// The versions window's title, after the product name.
inline constexpr std::string_view versions_title_suffix = " · 版本管理";

// Lines on standard error, each followed by the failure's text.
inline constexpr std::string_view live_window_reconnect_failed = "无法重新连接主窗口: ";
inline constexpr std::string_view live_window_open_failed = "无法打开主窗口: ";
inline constexpr std::string_view consent_window_open_failed = "无法打开授权确认窗口: ";
inline constexpr std::string_view model_settings_open_failed = "无法打开模型配置窗口: ";

}  // namespace qm::live
