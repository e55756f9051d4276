#include "live/navigation_guards.h"

#include <exception>

#include "live/live_requests.h"
#include "net/server_url.h"
#include "live/live_windows.h"

namespace qm::live {

namespace {

bool is_web_link(const net::Url& url) { return url.scheme == "http" || url.scheme == "https"; }

// Hands a request of the live window to a blocking-pool worker; a task that
// cannot be started is dropped like any other refused navigation.
template <class F>
void spawn_request(const framework::App& app, F handler) {
    try {
        (void)app.runtime().spawn_blocking(std::move(handler));
    } catch (const std::exception&) {
    }
}

}  // namespace

bool guard_live_navigation(const framework::App& app, const LiveAddress& live, const net::Url& url) {
    // The two in-app requests are looked at before the origin: the update
    // path is never followed, whatever origin it is on.
    if (url.path == native_check_update_path) {
        if (is_live_address_url(live, url))
            spawn_request(app, [app, url] { handle_native_update_check(app, url); });
        return false;
    }
    const bool on_live_origin = is_live_address_url(live, url);
    if (url.path == native_model_settings_path && on_live_origin) {
        spawn_request(app, [app, url] { open_model_settings_window(app, url); });
        return false;
    }
    if (on_live_origin) return true;
    if (is_web_link(url)) (void)app.open_url(url.href());
    return false;
}

bool guard_external_navigation(const framework::App& app, std::uint16_t backend_port, const net::Url& url) {
    if (net::is_local_backend_url(url, backend_port)) return true;
    if (is_web_link(url) || url.scheme == "cursor") {
        (void)app.open_url(url.href());
        // The consent page is done once it sends the user on; the window
        // closes after the guard has answered.
        (void)app.run_on_main_thread([app] { close_consent_window(app); });
    }
    return false;
}

}  // namespace qm::live
