/*
 * Joins reach runs and background refreshes over one host and one client access, and keeps them
 * apart by holding the refresher quiet for the length of each run.
 */
#include "reach/tailnet_reach.h"

#include <utility>

namespace qm::reach {

// `host` is moved from here, so the refresher is built from the members, which must stay declared
// before it.
TailnetReach::TailnetReach(std::shared_ptr<ReachHost> host, TailscaleAccess access)
    : host_(std::move(host)), access_(std::move(access)), refresher_(host_, access_) {}

ReachResult TailnetReach::reach(bool on, std::atomic<bool>& stop_reach) {
    const auto quiet = refresher_.quiet();
    return run_local_server_reach(*host_, access_, stop_reach, on);
}

ReachResult TailnetReach::reach_during_setup(std::atomic<bool>& reach_running, std::atomic<bool>& stop_reach) {
    const auto claim = ReachClaim::take(reach_running);
    if (!claim) return reach_failure({{"reason", "serve"}});
    return reach(true, stop_reach);
}

void TailnetReach::backend_running(std::uint16_t port) {
    if (host_->exiting()) return;
    if (needs_serve_refresh(host_->load_local_state(), port)) refresher_.start(port);
}

}  // namespace qm::reach
