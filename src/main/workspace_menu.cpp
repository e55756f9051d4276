#include "main/workspace_menu.h"

#include <expected>
#include <span>
#include <string>

#include "bring_up/local_home.h"
#include "connector/computers_window.h"
#include "live/app_windows.h"
#include "live/update_starter.h"
#include "main/configuration.h"
#include "main/setup.h"
#include "shell/home_move.h"
#include "shell/shell_windows.h"
#include "work/error_line.h"

namespace qm::main {

namespace {

using framework::App;

enum class Shown { always, non_public, public_only, update_capable };

struct MenuRow {
    std::string_view id;  // empty: a separator
    std::string_view label;
    Shown shown = Shown::always;
    // The listener ignores the id in builds that do not show the item; the
    // release pages open wherever their id comes from.
    bool only_where_shown = false;
    void (*action)(const App& app) = nullptr;
};

constexpr std::string_view window_failed = "无法打开 Quillmar 窗口: ";
constexpr std::string_view shell_failed = "无法打开窗口: ";
constexpr std::string_view release_failed = "无法打开发布页: ";

void report(std::string_view context, const std::expected<void, std::string>& done) {
    if (!done) work::write_error_line(context, done.error());
}

constexpr MenuRow separator{};

// The items in menu order.
constexpr MenuRow rows[] = {
    {"connect", "连接本机后端", Shown::always, false,
     [](const App& app) { bring_up::start_home(app, true); }},
    {"models", "模型配置…", Shown::always, false,
     [](const App& app) {
         report(window_failed,
                live::build_app_window(app, "model-settings", "model-settings.html", "配置模型", 620, 690));
     }},
    {"computers", "连接的电脑…", Shown::always, false, [](const App& app) { report("", connector::open_computers_window(app)); }},
    separator,
    {"desktop", "桌面界面（示例数据）", Shown::non_public, true,
     [](const App& app) { report(window_failed, open_development_page(app)); }},
    {"characters", "史莱姆外观", Shown::non_public, true,
     [](const App& app) {
         report(window_failed, live::build_app_window(app, "characters", "character-lab.html",
                                                      "Quillmar Dev · 史莱姆外观", 1280, 960));
     }},
    {"settings", "偏好设置…", Shown::always, false,
     [](const App& app) { report(shell_failed, shell::open_shell_window(app, shell::prefs_label)); }},
    {"welcome", "添加或切换服务…", Shown::always, false,
     [](const App& app) { report(shell_failed, shell::open_shell_window(app, shell::welcome_label)); }},
    {"move-out", "搬家：导出并停用这里…", Shown::always, false, shell::spawn_home_export},
    {"move-in", "从搬家包导入…", Shown::always, false, shell::spawn_home_import},
    {"preferences", "偏好设置预览（示例数据）", Shown::non_public, true,
     [](const App& app) {
         report(window_failed,
                live::build_app_window(app, "preferences",
                                       "windows/index.html?window=prefs&scenario=selfhost&lang=zh-Hans&bare=1",
                                       "Quillmar Dev · 偏好设置预览", 1100, 800));
     }},
    separator,
    {"versions", "版本管理", Shown::always, false,
     [](const App& app) { report(window_failed, live::open_versions_window(app)); }},
    {"check-update", "检查更新…", Shown::update_capable, true,
     [](const App& app) { live::request_update_check(app, true); }},
    {"stable", "下载最新版本…", Shown::public_only, false,
     [](const App& app) { report(release_failed, app.open_url(latest_release_page_url)); }},
    {"stable", "公开稳定版下载…", Shown::non_public, false,
     [](const App& app) { report(release_failed, app.open_url(latest_release_page_url)); }},
    {"releases", "管理 GitHub 发布…", Shown::non_public, false,
     [](const App& app) { report(release_failed, app.open_url(releases_page_url)); }},
};

bool is_shown(const MenuRow& row, bool is_public, bool update_capable) {
    switch (row.shown) {
        case Shown::always: return true;
        case Shown::non_public: return !is_public;
        case Shown::public_only: return is_public;
        case Shown::update_capable: return update_capable;
    }
    return false;
}

}  // namespace

framework::Submenu workspace_menu(std::string_view identifier, bool update_capable) {
    const bool is_public = is_public_identifier(identifier);
    framework::Submenu menu;
    menu.title = std::string(platform::workspace_menu_name(identifier));
    for (const MenuRow& row : rows) {
        if (row.id.empty()) {
            menu.entries.emplace_back(framework::MenuSeparator{});
        } else if (is_shown(row, is_public, update_capable)) {
            menu.entries.emplace_back(framework::MenuItem{std::string(row.id), std::string(row.label), true});
        }
    }
    return menu;
}

void handle_app_menu_event(const App& app, const framework::MenuEvent& event) {
    const bool is_public = is_public_identifier(app.config().identifier);
    const bool update_capable = live::is_update_capable_app(app);
    for (const MenuRow& row : rows) {
        if (row.id.empty() || row.id != event.id) continue;
        if (row.only_where_shown && !is_shown(row, is_public, update_capable)) return;
        row.action(app);
        return;
    }
}

}  // namespace qm::main
