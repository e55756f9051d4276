#include "main/setup.h"

#include <filesystem>

#include "backend/backend_source.h"
#include "bring_up/local_home.h"
#include "connector/startup.h"
#include "live/app_windows.h"
#include "live/live_home.h"
#include "live/update_starter.h"
#include "main/configuration.h"
#include "main/main_texts.h"
#include "main/workspace_menu.h"
#include "places/server_list.h"
#include "places/state_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "shell/erase.h"
#include "shell/shell_windows.h"
#include "work/error_line.h"

namespace qm::main {

namespace fs = std::filesystem;

namespace {

// The installed runtime counts when anything of that name is there.
bool resource_runtime_present(const fs::path& resource_dir) {
    return backend::installed_runtime(resource_dir).named;
}

std::expected<void, std::string> open_main_starting_window(const framework::App& app, bool runtime_present) {
    if (runtime_present)
        return live::build_app_window(app, "main", "starting.html", app.config().product_name, 1440, 960);
    return open_development_page(app);
}

}  // namespace

std::expected<void, std::string> open_development_page(const framework::App& app) {
    return live::build_app_window(app, "main", "index.html?lang=zh-Hans", development_page_title, 1440, 960);
}

std::expected<void, std::string> setup_app(framework::App& app) {
    const bool is_public = is_public_identifier(app.config().identifier);
    const bool update_capable = live::is_update_capable_app(app);

    framework::Menu menu = framework::default_app_menu(app.config());
    menu.submenus.push_back(workspace_menu(app.config().identifier, update_capable));
    app.set_menu(std::move(menu));

    if (auto added = app.add_capability(shell::add_shell_capability()); !added) return added;

    const auto resource_dir = app.path().resource_dir();
    if (!resource_dir) return std::unexpected(resource_dir.error());
    const bool runtime_present = resource_runtime_present(*resource_dir);
    if (!runtime_present && is_public) return std::unexpected(std::string(public_build_without_runtime));

    connector::spawn_connector_startup(app);

    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    const std::uint64_t now = app.clock().unix_ms();

    const auto servers = places::load_server_list(dirs->state);
    const auto local = places::load_local_state(dirs->state, dirs->data);
    auto target = places::choose_startup_target(servers, local, now);
    // An erase the last run left unfinished is finished first, as it was
    // asked for; the welcome window then says where the data went.
    if (shell::finish_unfinished_erase_later(app))
        target = places::StartupTarget{.kind = places::StartupTarget::Kind::welcome, .remote = {}};
    // A home that does not start now (held, stopped, or not the one opened)
    // is put right all the same: a restore a killed run cut gets its home
    // back now, not at whatever start comes next.
    if (target.kind != places::StartupTarget::Kind::local) bring_up::settle_home_at_launch(app);
    switch (target.kind) {
        case places::StartupTarget::Kind::local:
            // The backend starts first, so that its start overlaps the starting window's.
            bring_up::start_home(app, true, bring_up::StartAs::wished);
            if (auto opened = open_main_starting_window(app, runtime_present); !opened) return opened;
            break;
        case places::StartupTarget::Kind::remote:
            if (auto shown = live::show_live_address(app, target.remote); !shown) {
                const std::string context =
                    std::string(remote_open_failed_head) + target.remote + std::string(remote_open_failed_tail);
                work::write_error_line(context, shown.error());
                if (auto welcome = shell::open_shell_window(app, shell::welcome_label); !welcome) return welcome;
            }
            break;
        case places::StartupTarget::Kind::welcome:
            if (auto welcome = shell::open_shell_window(app, shell::welcome_label); !welcome) return welcome;
            break;
    }
    if (update_capable) live::request_update_check(app, false);
    return {};
}

}  // namespace qm::main
