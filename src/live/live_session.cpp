/*
 * Brings up the live window for the local backend and ends or forgets such sessions. The state
 * shared with the pollers is LiveAddress: its port and its session count tell a running poller
 * whether to continue. Window work is posted to the main thread, while the poller runs on a
 * detached thread that nobody joins, so it is stopped through that state.
 */
#include "live/live_session.h"

#include "backend/authorize_poller.h"
#include "backend/backend_http.h"
#include "backend/backend_timing.h"
#include "live/live_address.h"
#include "live/live_windows.h"
#include "net/server_url.h"
#include "work/detached_thread.h"

namespace qm::live {

namespace {

platform::Clock& poller_clock(const framework::App& app) {
    // Without a registered BackendTiming the application's own clock is used.
    const auto* timing = app.try_state<backend::BackendTiming>();
    return timing ? timing->poller_clock(app.clock()) : app.clock();
}

// The poller of one session: it stops once the live window shows another
// port, or once a newer session has started (its own poller takes over).
void start_authorize_poller(const framework::App& app, std::string owner_key, std::uint16_t port) {
    const LiveAddress live = app.state<LiveAddress>();
    // fetch_add returns the old count, so adding 1 gives this session's number: a count of 4 makes
    // this session 5, and the next increment to 6 outdates it.
    const std::uint64_t session = live.sessions->fetch_add(1) + 1;
    // Clocks outlive the pollers that sleep on them.
    platform::Clock* clock = &poller_clock(app);
    // The thread outlives this call, so it takes its own copies; the copied LiveAddress still
    // shares the same lock and counter. The two lambdas inside may use references, since they live
    // only as long as the polling call.
    work::spawn_detached("authorization poller", [app, live, session, port, clock, key = std::move(owner_key)] {
        auto live_port = [&live, session]() -> std::uint16_t {
            // An outdated session reports port 0, even when the newer one runs on the same port.
            if (live.sessions->load() != session) return 0;
            return live_address_port(live);
        };
        auto open_consent = [&app](std::uint16_t p, const std::string& id) { open_consent_for_request(app, p, id); };
        backend::poll_authorize_requests(live_port, port, key, open_consent, *clock);
    });
}

}  // namespace

framework::Capability live_window_capability(std::string_view origin, std::string_view identifier) {
    framework::Capability capability;
    capability.identifier = std::string(identifier);
    capability.windows = {"live"};
    capability.remote_urls = {std::string(origin) + "/*"};
    capability.permissions = {std::string(framework::kPermissionStartDragging),
                              std::string(framework::kPermissionToggleMaximize)};
    return capability;
}

std::expected<void, std::string> open_live_session(std::uint16_t port, std::string_view owner_key,
                                                   const framework::App& app, std::function<bool()> still_wanted) {
    // Comes first, so a backend that refuses the handover leaves the capability, LiveAddress and
    // pollers untouched.
    auto handover = backend::request_auth_handover(port, owner_key);
    if (!handover) return std::unexpected(handover.error());

    const std::string origin = net::local_origin(port);
    const std::string identifier = std::string(live_capability_prefix) + std::to_string(port);
    if (auto added = app.add_capability(live_window_capability(origin, identifier)); !added)
        return std::unexpected(added.error());
    // Must precede the poller, which reads the port from here and would stop on finding the
    // previous one.
    live_address_set(app.state<LiveAddress>(), origin, port);
    start_authorize_poller(app, std::string(owner_key), port);
    return post_open_live_window(app, handover->url(), std::move(still_wanted));
}

std::expected<void, std::string> post_open_live_window(const framework::App& app, const net::Url& address,
                                                       std::function<bool()> still_wanted) {
    return app.run_on_main_thread([app, address, still_wanted = std::move(still_wanted)] {
        // Asked at the moment of opening, so a change of mind between post and run still counts;
        // an empty function means the window is wanted.
        if (!still_wanted || still_wanted()) open_main_window(app, address);
    });
}

// Raises the count without starting a poller, so no running poller's number matches any more.
void end_live_sessions(const framework::App& app) { app.state<LiveAddress>().sessions->fetch_add(1); }

void forget_live_home(const framework::App& app) {
    // Clearing the port also lets the local session's poller end.
    live_address_set(app.state<LiveAddress>(), "", 0);
    if (auto live = app.get_window(live_label)) {
        if (!live->close()) (void)live->hide();
    }
}

void open_consent_for_request(const framework::App& app, std::uint16_t port, std::string_view request_id) {
    auto address = net::Url::parse(backend::consent_page_url(port, request_id));
    if (!address) return;
    (void)app.run_on_main_thread(
        [app, address = std::move(*address), port] { open_consent_window(app, address, port); });
}

}  // namespace qm::live
