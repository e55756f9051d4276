/*
 * Carries out the shell's server commands, returning each failure as text and reporting success
 * with an empty result. Choosing a server saves it to the list, then compares it with the stored
 * local state to pick one of three ways to show it: a login to the local home, a direct opening,
 * or the path for remote homes. Removing and signing out compare the normalized address with the
 * shared live address, so they touch the live window only when it shows that home. The remaining
 * commands check a web address or a path before handing it to the system.
 */
#include "shell/server_commands.h"

#include <system_error>

#include "backend/backend_http.h"
#include "backend/backend_state.h"
#include "backend/launch.h"
#include "bring_up/local_home.h"
#include "live/live_address.h"
#include "live/live_home.h"
#include "live/live_session.h"
#include "net/server_url.h"
#include "net/url.h"
#include "places/server_list.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "platform/os_error.h"
#include "shell/backups.h"
#include "shell/shell_state.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

// `normal` must already be normalized, because it is compared as plain text. The public address is
// normalized here first, and one that cannot be normalized simply does not match.
bool is_local_home(const records::LocalState& state, const std::string& normal) {
    if (state.url && *state.url == normal) return true;
    if (state.installed && state.public_url) {
        if (auto public_normal = net::normalize_server_url(*state.public_url); public_normal && *public_normal == normal)
            return true;
    }
    // Once a home is installed, a loopback address counts as that home without its port being
    // compared.
    return state.installed && net::has_loopback_http_prefix(normal);
}

// When the home is not running, success means only that a start was asked for; no login is
// requested on that path. Otherwise the owner key buys a handover address from the backend, and
// the live address changes only after that address has parsed, so an earlier failure leaves it
// alone.
std::expected<void, std::string> show_local_home(const framework::App& app, const places::AppDirs& dirs) {
    const auto port = backend::backend_port(app.state<backend::Backend>());
    if (!port || bring_up::home_phase(app) != bring_up::HomePhase::running) {
        bring_up::start_home(app, true);
        return {};
    }
    auto key = backend::load_or_create_owner_key(places::HomeLayout{dirs.data}.owner_key());
    if (!key) return std::unexpected(std::move(key.error().text));
    auto handover = backend::request_auth_handover(*port, *key);
    if (!handover) return std::unexpected(handover.error());
    const auto login = net::Url::parse(handover->address());
    if (!login) return std::unexpected(std::string(bad_login_address));
    live::live_address_set_local(app.state<live::LiveAddress>(), *port);
    return live::post_open_live_window(app, *login);
}

// Checks nothing itself: a caller passing an address from outside must test its scheme first.
std::expected<void, std::string> open_web_page(const framework::App& app, std::string_view url) {
    return app.open_url(url);
}

}  // namespace

std::expected<void, std::string> server_choose_body(const framework::App& app, const std::string& server,
                                                    const std::optional<std::string>& page) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    const auto normal = net::normalize_server_url(server);
    if (!normal) return std::unexpected(std::string(choose_refused));
    auto listed = places::update_server_list(dirs->state, [&](records::ServerList& list)
                                                              -> std::expected<places::Save, std::string> {
        // An error returned here ends the command before anything is shown. Once saved, the entry
        // stays listed even if a later step fails.
        if (auto added = places::add_server_to_list(list, *normal); !added) return std::unexpected(added.error());
        return places::Save::yes;
    });
    if (!listed) return std::unexpected(listed.error());

    const records::LocalState state = places::load_local_state(dirs->state, dirs->data);
    // Tested before the plain loopback case, which would open the address without a login. `page`
    // plays no part on this path.
    if (is_local_home(state, *normal)) return show_local_home(app, *dirs);
    if (net::has_loopback_http_prefix(*normal)) {
        // The page is checked before the live address changes, so a refused
        // page leaves the window and its address as they were.
        const auto path = live::check_page_path(page);
        if (!path) return std::unexpected(path.error());
        const auto target = net::Url::parse(*normal + *path);
        if (!target) return std::unexpected(std::string(live::bad_address));
        live::live_address_set(app.state<live::LiveAddress>(), *normal, 0);
        return live::post_open_live_window(app, *target);
    }
    return live::show_live_address(app, *normal, page);
}

std::expected<void, std::string> server_remove_body(const framework::App& app, const std::string& server) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    auto stored = places::update_server_list(dirs->state, [&](records::ServerList& list) {
        // Takes the text as given, so an entry that cannot be normalized can still be asked to
        // leave the list.
        places::forget_server_in_list(list, server);
        return places::Save::yes;
    });
    if (!stored) return std::unexpected(stored.error());
    const auto normal = net::normalize_server_url(server);
    if (!normal) return {};
    const live::LiveAddress& live = app.state<live::LiveAddress>();
    if (live::live_address_url(live) == *normal) live::forget_live_home(app);
    return {};
}

std::expected<void, std::string> server_sign_out_body(const framework::App& app, const std::string& server) {
    const auto normal = net::normalize_server_url(server);
    if (!normal) return {};
    if (live::live_address_url(app.state<live::LiveAddress>()) != *normal) return {};
    auto window = app.get_window("live");
    if (!window) return {};
    // The script's paths are relative to the page in the window, hence the address check above.
    // Its `finally` moves on to the login page even when the request fails.
    return window->eval(std::string(sign_out_script));
}

std::expected<void, std::string> open_external_body(const framework::App& app, const std::string& url) {
    const auto parsed = net::Url::parse(url);
    if (!parsed) return std::unexpected(std::string(live::bad_address));
    if (parsed->scheme != "http" && parsed->scheme != "https") return std::unexpected(std::string(web_addresses_only));
    // Opens the parsed form, so what was checked is what is opened.
    return open_web_page(app, parsed->href());
}

std::expected<void, std::string> reveal_folder_body(const framework::App& app, const std::string& path) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    std::error_code ec;
    const fs::path data = fs::canonical(dirs->data, ec);
    if (ec) return std::unexpected(platform::io_error_string(ec));
    // Resolves links and dots before the comparison: with data in /home/u/data, the path
    // /home/u/data/../x becomes /home/u/x and is refused. A missing item fails here. The empty
    // path skips the call and so leaves `ec` clear, which is why it is tested separately.
    const fs::path item = path.empty() ? fs::path() : fs::canonical(fs::path(path), ec);
    if (path.empty() || ec) return std::unexpected(std::string(no_such_folder));
    if (item != data && !is_inside_folder(data, item)) return std::unexpected(std::string(own_data_only));
    // A folder is shown itself; anything else in the folder that holds it.
    if (fs::is_directory(item, ec)) return app.open_path(item);
    // Also reached when the item's type cannot be read, since `is_directory` then answers false.
    return app.reveal_item(item);
}

std::expected<void, std::string> tailscale_open_body(const framework::App& app, const std::optional<std::string>& page) {
    if (page && *page == "https") return open_web_page(app, tailscale_dns_page);
    return open_web_page(app, tailscale_download_page);
}

}  // namespace qm::shell
