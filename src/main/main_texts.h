#pragma once
// The main room's texts for the user: the workspace menu's items, the
// development windows' titles, the self-check's refusals and the lines on
// standard error.

#include <string_view>

namespace qm::main {

// The workspace menu's items.
inline constexpr std::string_view menu_connect = "连接本机后端";
inline constexpr std::string_view menu_models = "模型配置…";
inline constexpr std::string_view menu_computers = "连接的电脑…";
inline constexpr std::string_view menu_desktop_preview = "桌面界面（示例数据）";
inline constexpr std::string_view menu_characters = "史莱姆外观";
inline constexpr std::string_view menu_settings = "偏好设置…";
inline constexpr std::string_view menu_welcome = "添加或切换服务…";
inline constexpr std::string_view menu_move_out = "搬家：导出并停用这里…";
inline constexpr std::string_view menu_move_in = "从搬家包导入…";
inline constexpr std::string_view menu_preferences_preview = "偏好设置预览（示例数据）";
inline constexpr std::string_view menu_versions = "版本管理";
inline constexpr std::string_view menu_check_update = "检查更新…";
inline constexpr std::string_view menu_latest_release = "下载最新版本…";
inline constexpr std::string_view menu_stable_release = "公开稳定版下载…";
inline constexpr std::string_view menu_manage_releases = "管理 GitHub 发布…";

// The development windows' titles.
inline constexpr std::string_view development_page_title = "Quillmar Dev · 界面预览";
inline constexpr std::string_view characters_title = "Quillmar Dev · 史莱姆外观";
inline constexpr std::string_view preferences_preview_title = "Quillmar Dev · 偏好设置预览";

inline constexpr std::string_view public_build_without_runtime = "正式版缺少随包后端，请重新安装 Quillmar";

inline constexpr std::string_view selfcheck_failure_prefix = "安装验收失败：";
inline constexpr std::string_view selfcheck_marker_refusal =
    "安装验收失败：正式版安装包缺少更新组件所需的安装类型。";

// Lines on standard error, each followed by the failure's text (a remote
// home's address comes between the head and the tail).
inline constexpr std::string_view remote_open_failed_head = "无法打开 ";
inline constexpr std::string_view remote_open_failed_tail = ": ";
inline constexpr std::string_view window_failed = "无法打开 Quillmar 窗口: ";
inline constexpr std::string_view shell_window_failed = "无法打开窗口: ";
inline constexpr std::string_view release_failed = "无法打开发布页: ";

}  // namespace qm::main
