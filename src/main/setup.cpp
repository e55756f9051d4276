#include "main/setup.h"

#include <filesystem>

#include "main/app_windows.h"
#include "main/bring_up.h"
#include "main/configuration.h"
#include "main/connector_startup.h"
#include "main/error_line.h"
#include "main/update_check.h"
#include "places/server_list.h"
#include "places/state_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "shell/home_move.h"
#include "shell/live_home.h"
#include "shell/shell_windows.h"
#include "stable_update/update_gate.h"

namespace qm::main {

namespace fs = std::filesystem;

namespace {

using framework::MenuItem;
using framework::MenuSeparator;

constexpr std::string_view dev_page = "index.html?lang=zh-Hans";
constexpr std::string_view dev_page_title = "Quillmar Dev · 界面预览";

// The installed runtime counts when anything of that name is there.
bool resource_runtime_present(const fs::path& resource_dir) {
    return platform::exists_no_follow(resource_dir / "runtime" / "peldacode-runtime.exe");
}

std::expected<void, std::string> open_main_starting_window(const framework::App& app, bool runtime_present) {
    if (runtime_present)
        return build_app_window(app, "main", "starting.html", app.config().product_name, 1440, 960);
    return build_app_window(app, "main", dev_page, dev_page_title, 1440, 960);
}

void report_window(std::string_view context, const std::expected<void, std::string>& opened) {
    if (!opened) write_error_line(context, opened.error());
}

}  // namespace

framework::Submenu workspace_menu(std::string_view identifier, bool update_capable) {
    const bool is_public = is_public_identifier(identifier);
    framework::Submenu menu;
    menu.title = is_public ? "工作区" : "开发版";
    auto item = [&](std::string id, std::string label) {
        menu.entries.emplace_back(MenuItem{std::move(id), std::move(label), true});
    };
    item("connect", "连接本机后端");
    item("models", "模型配置…");
    item("computers", "连接的电脑…");
    menu.entries.emplace_back(MenuSeparator{});
    if (!is_public) {
        item("desktop", "桌面界面（示例数据）");
        item("characters", "史莱姆外观");
    }
    item("settings", "偏好设置…");
    item("welcome", "添加或切换服务…");
    item("move-out", "搬家：导出并停用这里…");
    item("move-in", "从搬家包导入…");
    if (!is_public) item("preferences", "偏好设置预览（示例数据）");
    menu.entries.emplace_back(MenuSeparator{});
    item("versions", "版本管理");
    if (is_public) {
        if (update_capable) item("check-update", "检查更新…");
        item("stable", "下载最新版本…");
    } else {
        item("stable", "公开稳定版下载…");
        item("releases", "管理 GitHub 发布…");
    }
    return menu;
}

bool is_update_capable_app(const framework::App& app) {
    return is_public_identifier(app.config().identifier) && app.try_state<stable_update::UpdateGate>() != nullptr;
}

std::expected<void, std::string> setup_app(framework::App& app) {
    const bool is_public = is_public_identifier(app.config().identifier);
    const bool update_capable = is_update_capable_app(app);

    framework::Menu menu = framework::default_app_menu(app.config());
    menu.submenus.push_back(workspace_menu(app.config().identifier, update_capable));
    app.set_menu(std::move(menu));

    if (auto added = app.add_capability(shell::add_shell_capability()); !added) return added;

    const auto resource_dir = app.path().resource_dir();
    if (!resource_dir) return std::unexpected(resource_dir.error());
    const bool runtime_present = resource_runtime_present(*resource_dir);
    if (!runtime_present && is_public) return std::unexpected("正式版缺少随包后端，请重新安装 Quillmar");

    spawn_connector_startup(app);

    const auto state_dir = app.path().app_config_dir();
    if (!state_dir) return std::unexpected(state_dir.error());
    const auto data_dir = app.path().app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    const std::uint64_t now = platform::default_clock().unix_ms();

    const auto servers = places::load_server_list(*state_dir);
    const auto local = places::load_local_state(*state_dir, *data_dir);
    const auto target = places::choose_startup_target(servers, local, now);
    switch (target.kind) {
        case places::StartupTarget::Kind::local:
            if (auto opened = open_main_starting_window(app, runtime_present); !opened) return opened;
            spawn_backend_thread(app, true);
            break;
        case places::StartupTarget::Kind::remote:
            if (auto shown = shell::show_live_address(app, target.remote); !shown) {
                write_error_line("无法打开 " + target.remote + ": ", shown.error());
                if (auto welcome = shell::open_shell_window(app, shell::welcome_label); !welcome) return welcome;
            }
            break;
        case places::StartupTarget::Kind::welcome:
            if (auto welcome = shell::open_shell_window(app, shell::welcome_label); !welcome) return welcome;
            break;
    }
    if (update_capable) request_update_check(app, false);
    return {};
}

void handle_app_menu_event(const framework::App& app, const framework::MenuEvent& event) {
    const std::string& id = event.id;
    const bool is_public = is_public_identifier(app.config().identifier);
    constexpr std::string_view window_failed = "无法打开 Quillmar 窗口: ";
    constexpr std::string_view shell_failed = "无法打开窗口: ";
    constexpr std::string_view release_failed = "无法打开发布页: ";

    if (id == "connect") {
        spawn_backend_thread(app, true);
    } else if (id == "models") {
        report_window(window_failed,
                      build_app_window(app, "model-settings", "model-settings.html", "配置模型", 620, 690));
    } else if (id == "computers") {
        report_window("", open_computers_window(app));
    } else if (id == "desktop") {
        if (!is_public) report_window(window_failed, build_app_window(app, "main", dev_page, dev_page_title, 1440, 960));
    } else if (id == "characters") {
        if (!is_public)
            report_window(window_failed, build_app_window(app, "characters", "character-lab.html",
                                                          "Quillmar Dev · 史莱姆外观", 1280, 960));
    } else if (id == "settings") {
        report_window(shell_failed, shell::open_shell_window(app, shell::prefs_label));
    } else if (id == "welcome") {
        report_window(shell_failed, shell::open_shell_window(app, shell::welcome_label));
    } else if (id == "move-out") {
        shell::spawn_home_export(app);
    } else if (id == "move-in") {
        shell::spawn_home_import(app);
    } else if (id == "preferences") {
        if (!is_public)
            report_window(window_failed,
                          build_app_window(app, "preferences",
                                           "windows/index.html?window=prefs&scenario=selfhost&lang=zh-Hans&bare=1",
                                           "Quillmar Dev · 偏好设置预览", 1100, 800));
    } else if (id == "versions") {
        report_window(window_failed, open_versions_window(app));
    } else if (id == "check-update") {
        if (is_update_capable_app(app)) request_update_check(app, true);
    } else if (id == "stable") {
        report_window(release_failed, app.open_url(latest_release_page_url));
    } else if (id == "releases") {
        report_window(release_failed, app.open_url(releases_page_url));
    }
}

}  // namespace qm::main
