#pragma once
// What the bring-up tells the rooms above it. The shell, the connectors and
// the reach room sit above the bring-up, yet each acts on what it does:
//
// - phase:    the local home's phase changed (LocalHome keeps it); the
//             shell shows the status.
// - running:  a backend answered its health check on a port and the home
//             was recorded as running; the reach room's serve refresher
//             starts from here.
// - up:       a bring-up ended fully successful; the connectors start.
// - stopping: the backend is about to stop for good (at exit, or before an
//             update installer runs); the connectors stop first.
// - resuming: an installer could not start after all, so the program goes
//             on: the connectors may start again.
// - work:     a piece of work on the home began or ended; the shell shows
//             the status, which names the work while it runs.
//
// build_app registers one BackendEvents as a managed state, and each room
// above adds its listeners while the application is built. Listeners run in
// the order they were added, on the reporting thread: a bring-up's (with
// ConnectionGate held, so they must not start a bring-up and wait for it),
// or the main thread at exit.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "places/home_phase.h"

namespace qm::bring_up {

class BackendEvents {
public:
    using PhaseListener = std::function<void(const framework::App& app, places::HomePhase phase)>;
    using PortListener = std::function<void(const framework::App& app, std::uint16_t port)>;
    using StopListener = std::function<void(const framework::App& app)>;

    void on_phase(PhaseListener listener);
    void on_running(PortListener listener);
    void on_up(PortListener listener);
    void on_stopping(StopListener listener);
    void on_resuming(StopListener listener);
    void on_work(StopListener listener);

    void report_phase(const framework::App& app, places::HomePhase phase) const;
    void report_running(const framework::App& app, std::uint16_t port) const;
    void report_up(const framework::App& app, std::uint16_t port) const;
    void report_stopping(const framework::App& app) const;
    void report_resuming(const framework::App& app) const;
    void report_work(const framework::App& app) const;

private:
    mutable std::mutex m_;
    std::vector<PhaseListener> phase_;
    std::vector<PortListener> running_;
    std::vector<PortListener> up_;
    std::vector<StopListener> stopping_;
    std::vector<StopListener> resuming_;
    std::vector<StopListener> work_;
};

// The application's BackendEvents; fatal when it was never registered.
const BackendEvents& backend_events(const framework::App& app);

}  // namespace qm::bring_up
