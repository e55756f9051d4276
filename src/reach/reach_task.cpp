/*
 * Carries out one switch of reach on or off, sends its stages to the host and turns failures into
 * a JSON result. Both directions deal with the Tailscale client first, then the public-url file,
 * then the saved state, and restart the backend last. ReachClaim keeps runs that share a busy flag
 * from overlapping, but the caller must take it, since run_local_server_reach does not.
 */
#include "reach/reach_task.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/os_error.h"

namespace qm::reach {

namespace fs = std::filesystem;

namespace {

ReachResult problem(std::string_view reason) { return reach_failure({{"reason", std::string(reason)}}); }

ReachResult reach_on(ReachHost& host, const TailscaleAccess& access, std::atomic<bool>& stop_reach,
                     const fs::path& data_dir) {
    const records::LocalState saved = host.load_local_state();
    // The port to publish is cut from the saved address, so a running home without one cannot be
    // shared either.
    if (host.phase() != places::HomePhase::running || !saved.url) return problem("start");
    const auto port = port_after_last_colon(*saved.url);
    if (!port) return problem("start");

    host.emit_reach({{"stage", "sharing"}});
    // The first callback passes the approval link on to the windows, the second lets the client
    // run see a stop request. No later step looks at stop_reach, so a stop set after publishing
    // does not undo the run.
    auto published = enable_tailscale_serve(
        access, *port, [&](const std::string& url) { host.emit_reach({{"stage", "approve"}, {"url", url}}); },
        [&] { return stop_reach.load(); });
    if (!published) return reach_failure(serve_error_problem(published.error()));
    const std::string& address = *published;

    if (!store_public_url(data_dir, address)) return problem("serve");
    // Loaded afresh under the lock: the state may have changed while the
    // client ran, and only these two fields are reach's to change.
    const auto saved_address = host.update_local_state([&](records::LocalState& state) {
        state.public_url = address;
        state.reach_port = *port;
        return true;
    });
    if (!saved_address) return problem("serve");

    // Must follow both stores, because the backend reads the public address when it starts.
    host.emit_reach({{"stage", "restarting"}});
    if (!host.restart_backend()) return problem("start");
    return ReachResult{{"ok", true}, {"url", address}};
}

ReachResult reach_off(ReachHost& host, const TailscaleAccess& access, const fs::path& data_dir) {
    const records::LocalState saved = host.load_local_state();
    // Noted before anything changes: a home that was not running is not started by turning reach
    // off.
    const bool was_running = host.phase() == places::HomePhase::running;
    // The port to withdraw is known only from the saved public address; with none saved, the
    // client is left alone.
    if (saved.public_url) disable_tailscale_serve(access, https_port_of(*saved.public_url));

    if (!store_public_url(data_dir, std::nullopt)) return problem("back");
    const auto cleared = host.update_local_state([](records::LocalState& state) {
        state.public_url.reset();
        state.reach_port.reset();
        return true;
    });
    if (!cleared) return problem("back");

    if (was_running) {
        host.emit_reach({{"stage", "restarting"}});
        if (!host.restart_backend()) return problem("back");
    }
    // A restart records the address it started on.
    return ReachResult{{"ok", true}, {"url", host.load_local_state().url.value_or("")}};
}

}  // namespace

ReachResult reach_failure(nlohmann::json problem) { return ReachResult{{"ok", false}, {"problem", std::move(problem)}}; }

// A braced list of pairs that each start with a string becomes a JSON object.
nlohmann::json serve_error_problem(const ServeError& error) {
    switch (error.kind) {
        case ServeError::Kind::https:
            // The url key is present even without a link, with null as its value.
            return {{"reason", "https"}, {"url", error.url ? nlohmann::json(*error.url) : nlohmann::json(nullptr)}};
        case ServeError::Kind::serve:
            return {{"reason", "serve"}};
        case ServeError::Kind::not_connected:
            return {{"app", error.app}, {"reason", "notConnected"}};
        case ServeError::Kind::stopped:
            return {{"reason", "stopped"}};
    }
    // Gives a result for a kind outside the listed cases, where the function would otherwise end
    // without returning.
    return {{"reason", "serve"}};
}

std::optional<ReachClaim> ReachClaim::take(std::atomic<bool>& busy) {
    // exchange reads and sets the flag in one step, so of two threads calling together only one
    // sees false. The loser gets no claim and therefore never frees the winner's flag.
    if (busy.exchange(true)) return std::nullopt;
    return ReachClaim(busy);
}

ReachClaim::~ReachClaim() {
    // A moved-from claim holds null, so the flag is freed once, by the last holder.
    if (busy_) busy_->store(false);
}

std::expected<void, std::string> store_public_url(const fs::path& data_dir, const std::optional<std::string>& url) {
    const fs::path file = data_dir / "public-url";
    if (url) return platform::write_file_atomically(file, *url);
    // ENOENT counts as success, which lets reach be turned off when no address was ever stored.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(platform::last_os_error_text());
    return {};
}

ReachResult run_local_server_reach(ReachHost& host, const TailscaleAccess& access, std::atomic<bool>& stop_reach,
                                   bool on) {
    const auto data_dir = host.data_dir();
    if (!data_dir) return problem("serve");
    // Cleared before the run begins, so a stop left over from an earlier run does not end this
    // one.
    stop_reach.store(false);
    return on ? reach_on(host, access, stop_reach, *data_dir) : reach_off(host, access, *data_dir);
}

}  // namespace qm::reach
