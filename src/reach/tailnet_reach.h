#pragma once
// The reach room as the application holds it (one managed state): how the
// Tailscale client is reached, what reach needs of the rest of the program,
// and the serve refresher. The shell's commands, the setup task and the
// bring-up call in here.

#include <atomic>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "reach/reach_host.h"
#include "reach/reach_task.h"
#include "reach/serve_refresher.h"
#include "reach/tailscale_cli.h"

namespace qm::reach {

class TailnetReach {
public:
    explicit TailnetReach(std::shared_ptr<ReachHost> host, TailscaleAccess access = {});

    const TailscaleAccess& access() const { return access_; }

    // One reach run (the blocking work of local_server_reach, whose caller
    // holds the busy flag): the refresher is quiet meanwhile.
    ReachResult reach(bool on, std::atomic<bool>& stop_reach);

    // The setup task's reach step: claims the same busy flag as
    // local_server_reach, and answers the "serve" problem when it is taken.
    ReachResult reach_during_setup(std::atomic<bool>& reach_running, std::atomic<bool>& stop_reach);

    // The backend came up healthy on `port`: publishes again in the background
    // when the site forwards to another port.
    void backend_running(std::uint16_t port);

    // App exit: stops a refresh and starts none afterwards.
    void shutdown() { refresher_.shutdown(); }

    ServeRefresher& refresher() { return refresher_; }

private:
    std::shared_ptr<ReachHost> host_;
    TailscaleAccess access_;
    ServeRefresher refresher_;
};

}  // namespace qm::reach
