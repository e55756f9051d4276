/*
 * Decides on requests that reach the application from the live window as plain navigations or
 * downloads. The two navigation handlers gather the running backend's origin and the window's
 * current address, and go on only if page, request and LiveAddress all agree with that origin. The
 * download guard needs no backend: it checks the source against LiveAddress and the destination
 * against the Downloads folder. A failed check ends the handler without telling the page.
 */
#include "live/live_requests.h"

#include <string>
#include <string_view>

#include "backend/backend_state.h"
#include "live/app_windows.h"
#include "live/live_texts.h"
#include "live/navigation_guards.h"
#include "live/update_starter.h"
#include "net/server_url.h"
#include "places/home_layout.h"
#include "places/setup_marker.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "work/error_line.h"

namespace qm::live {

namespace {

constexpr std::string_view computer_download_prefix = "/api/computers/downloads/";
constexpr std::size_t computer_download_id_length = 32;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "/org/<segment>/<rest>" exactly, the segment non-empty and without "/".
bool is_org_page(std::string_view path, std::string_view rest) {
    // With rest "settings/about", "/org/acme/settings/about" matches. "/org//settings/about" fails
    // because the segment is empty, "/org/acme" because no slash follows it, and a trailing slash
    // after "about" because the remainder must be equal.
    constexpr std::string_view org = "/org/";
    if (!path.starts_with(org)) return false;
    path.remove_prefix(org.size());
    const auto slash = path.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;
    return path.substr(slash + 1) == rest;
}

bool is_bare_request(const net::Url& requested, std::string_view path) {
    // Tests whether a query or fragment is present, not its content, so a lone "?" already refuses
    // the request.
    return requested.path == path && !requested.query && !requested.fragment;
}

bool normalizes_to(std::string_view text, std::string_view origin) {
    const auto normalized = net::normalize_server_url(text);
    // Text that cannot be normalised counts as no match.
    return normalized && *normalized == origin;
}

// The local origin of the running backend child, when there is one.
std::optional<std::string> running_local_origin(const framework::App& app) {
    // The port comes from the backend state, not from LiveAddress, so the handlers can check the
    // two against each other.
    const auto port = backend::backend_port(app.state<backend::Backend>());
    if (!port) return std::nullopt;
    return net::local_origin(*port);
}

// The text and parsed form of the live window's current address.
struct PageAddress {
    std::string text;
    net::Url parsed;
};
std::optional<PageAddress> live_window_address(const framework::App& app) {
    auto live = app.get_window("live");
    if (!live) return std::nullopt;
    auto text = live->url();
    if (!text) return std::nullopt;
    auto parsed = net::Url::parse(*text);
    if (!parsed) return std::nullopt;
    return PageAddress{std::move(*text), std::move(*parsed)};
}

}  // namespace

void handle_native_update_check(const framework::App& app, const net::Url& requested) {
    if (!is_update_capable_app(app)) return;
    const auto local_origin = running_local_origin(app);
    if (!local_origin) return;
    const auto page = live_window_address(app);
    if (!page) return;
    // Judges the page by its path alone, so a query on the about page does no harm; the request
    // itself must be bare.
    if (!is_org_page(page->parsed.path, "settings/about")) return;
    if (!is_bare_request(requested, native_check_update_path)) return;
    // If the backend has come up on another port and LiveAddress still holds the old one, the
    // request is dropped here.
    if (!is_local_live_url(page->text, live_address_url(app.state<LiveAddress>()), *local_origin)) return;
    if (!normalizes_to(requested.href(), *local_origin)) return;
    request_update_check(app, true);
}

void open_model_settings_window(const framework::App& app, const net::Url& requested) {
    const auto local_origin = running_local_origin(app);
    if (!local_origin) return;
    const auto page = live_window_address(app);
    if (!page) return;
    const auto data_dir = app.path().app_data_dir();
    if (!data_dir) return;
    const bool onboarding = page->parsed.path == "/onboarding";
    if (!onboarding && !is_org_page(page->parsed.path, "home")) return;
    if (!is_bare_request(requested, native_model_settings_path)) return;
    // An empty URL, from a poisoned lock or because no home is shown, fails this comparison too.
    if (live_address_url(app.state<LiveAddress>()) != *local_origin) return;
    if (!normalizes_to(page->text, *local_origin)) return;
    if (!normalizes_to(requested.href(), *local_origin)) return;
    // During onboarding only once it has reached the model step.
    if (onboarding && !places::read_setup_marker(places::HomeLayout{*data_dir}.home())) return;

    // Waits for the main thread, which is why the lambda can capture by reference and why this
    // must run on a worker.
    auto opened = app.invoke_on_main_thread(
        [&] { return build_app_window(app, "model-settings", "model-settings.html", model_settings_title, 620, 690); });
    std::string error;
    // The outer error means the main thread did not run the work, the inner one that the window
    // could not be opened or raised; both end in the same error line.
    if (!opened) {
        error = opened.error();
    } else if (!*opened) {
        error = opened->error();
    } else {
        return;
    }
    work::write_error_line(model_settings_open_failed, error);
}

bool guard_live_download(const LiveAddress& live, const framework::Window&,
                         const framework::DownloadRequested& download) {
    auto downloads = platform::downloads_dir();
    // A Downloads folder that cannot be found is passed on as none, which refuses the download.
    return guard_live_download(live, downloads ? std::optional(*downloads) : std::nullopt, download);
}

bool guard_live_download(const LiveAddress& live, const std::optional<std::filesystem::path>& downloads,
                         const framework::DownloadRequested& download) {
    if (!is_live_address_url(live, download.url)) return false;
    if (!is_computer_download_url(download.url)) return false;
    if (!downloads) return false;
    const auto parent = download.destination.parent_path();
    // A bare file name has no parent and so names no folder to compare.
    if (parent.empty()) return false;
    // Our own folder may be written with a trailing separator; the proposed
    // destination is compared as given, component by component.
    auto folder = *downloads;
    // A path ending in a separator has no file name; parent_path then drops just the separator, so
    // "Downloads/" becomes "Downloads" and not the folder above it.
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    // Compares the paths as text without resolving them on disk. A destination in a subfolder of
    // Downloads has a different parent and is refused.
    if (parent != folder) return false;
    // Nothing may be there yet, not even a dangling link: the test does not follow links.
    return !platform::exists_no_follow(download.destination);
}

bool is_computer_download_url(const net::Url& url) {
    if (url.query || url.fragment) return false;
    const std::string_view path = url.path;
    // The prefix has 25 bytes, so the path must have exactly 57. That leaves 32 characters for the
    // loop, which also rejects upper-case hex digits and any further slash.
    if (path.size() != computer_download_prefix.size() + computer_download_id_length) return false;
    if (!path.starts_with(computer_download_prefix)) return false;
    for (char c : path.substr(computer_download_prefix.size()))
        if (!is_lower_hex(c)) return false;
    return true;
}

}  // namespace qm::live
