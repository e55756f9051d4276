/*
 * Routes calls to the shell's window and address functions through a table of function pointers
 * that start-up supplies. set_live_services stores the table; each forwarder has require copy out
 * its one pointer, then calls it with the arguments unchanged. The table must be set before the
 * first forwarder runs.
 */
#include "shell/live_services.h"

#include <mutex>

namespace qm::shell {

namespace {

std::mutex services_mutex;
LiveServices installed;  // guarded by services_mutex

// The installed member, or the end of the process naming it.
template <class Fn>
Fn require(Fn LiveServices::*member, std::string_view name) {
    Fn fn = nullptr;
    {
        // Held for the copy alone: the service then runs unlocked, so it can call another function
        // here without deadlocking on this non-recursive mutex.
        std::lock_guard lock(services_mutex);
        fn = installed.*member;
    }
    if (!fn) framework::fatal("start-up has not installed the shell's live service " + std::string(name));
    return fn;
}

// Naming the member once keeps pointer and text in step: deny_new_window gives
// &LiveServices::deny_new_window and "deny_new_window".
#define QM_LIVE_SERVICE(name) require(&LiveServices::name, #name)

}  // namespace

void set_live_services(LiveServices services) {
    std::lock_guard lock(services_mutex);
    // Replaces the whole table: a member left null here is uninstalled even if an earlier call had
    // set it.
    installed = services;
}

std::string live_address_url(const framework::App& app) { return QM_LIVE_SERVICE(live_address_url)(app); }

void live_address_set(const framework::App& app, std::string_view url, std::uint16_t port) {
    QM_LIVE_SERVICE(live_address_set)(app, url, port);
}

bool is_live_address_url(const framework::App& app, const net::Url& address) {
    return QM_LIVE_SERVICE(is_live_address_url)(app, address);
}

framework::Capability live_window_capability(std::string_view url, std::string_view identifier) {
    return QM_LIVE_SERVICE(live_window_capability)(url, identifier);
}

// An unexpected result comes from the service itself; a missing service ends the process instead.
std::expected<void, std::string> post_open_live_window(const framework::App& app, const net::Url& target) {
    return QM_LIVE_SERVICE(post_open_live_window)(app, target);
}

bool guard_app_navigation(const net::Url& url) { return QM_LIVE_SERVICE(guard_app_navigation)(url); }

void deny_new_window(const framework::NewWindowRequest& request) { QM_LIVE_SERVICE(deny_new_window)(request); }

framework::NavigationGuard guard_live_navigation(const framework::App& app) {
    return QM_LIVE_SERVICE(guard_live_navigation)(app);
}

framework::DownloadRequestHandler guard_live_download(const framework::App& app) {
    return QM_LIVE_SERVICE(guard_live_download)(app);
}

framework::NavigationGuard guard_external_navigation(const framework::App& app, std::uint16_t backend_port) {
    return QM_LIVE_SERVICE(guard_external_navigation)(app, backend_port);
}

bool is_update_capable(const framework::App& app) { return QM_LIVE_SERVICE(is_update_capable)(app); }

}  // namespace qm::shell
