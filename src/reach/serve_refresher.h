#pragma once
// The serve refresher: when the local backend comes up on another port than
// the one its tailnet site forwards to, the site is published again for the
// new port in the background, and the port is saved while a public address
// is still set.
//
// One refresh runs at a time, on one worker thread. A newer port replaces a
// waiting or running refresh; a reach run quiets the refresher for its whole
// length, so two publishing runs never overlap; exit stops it for good.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "reach/reach_host.h"
#include "reach/tailscale_cli.h"
#include "records/place_records.h"

namespace qm::reach {

// Whether a backend that came up on `port` needs its site published again:
// the home is shared and its site forwards to another (or an unknown) port.
bool needs_serve_refresh(const records::LocalState& state, std::uint16_t port);

class ServeRefresher {
public:
    ServeRefresher(std::shared_ptr<ReachHost> host, TailscaleAccess access);
    ~ServeRefresher();
    ServeRefresher(const ServeRefresher&) = delete;
    ServeRefresher& operator=(const ServeRefresher&) = delete;

    // Publishes again for `port` in the background unless the app is exiting.
    void start(std::uint16_t port);

    // Keeps refreshes from running while held; taking it stops a running
    // refresh and drops a waiting one.
    class Quiet {
    public:
        Quiet(Quiet&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Quiet& operator=(Quiet&&) = delete;
        ~Quiet();

    private:
        friend class ServeRefresher;
        explicit Quiet(ServeRefresher& owner) : owner_(&owner) {}
        ServeRefresher* owner_;
    };
    // Returns once no refresh runs.
    Quiet quiet();

    // Stops a running refresh, drops a waiting one and ends the worker;
    // nothing starts afterwards.
    void shutdown();

    // Waits until no refresh runs or waits to run, quiet periods aside.
    void wait_idle();

private:
    void work();
    void refresh(std::uint16_t port);
    bool should_stop();

    std::shared_ptr<ReachHost> host_;
    TailscaleAccess access_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::uint16_t> pending_;
    bool running_ = false;
    bool stop_running_ = false;  // the running refresh is to end early
    int quiet_holders_ = 0;
    bool shut_ = false;
    std::thread worker_;
};

}  // namespace qm::reach
