#include "bring_up/backend_events.h"

#include "backend/backend_state.h"

namespace qm::bring_up {

namespace {

template <class Listener>
void add(std::mutex& m, std::vector<Listener>& listeners, Listener listener) {
    std::lock_guard lock(m);
    listeners.push_back(std::move(listener));
}

// The listeners are called outside the lock, from a copy, so that one may
// add another (or report) without waiting on itself.
template <class Listener>
std::vector<Listener> copy_of(std::mutex& m, const std::vector<Listener>& listeners) {
    std::lock_guard lock(m);
    return listeners;
}

}  // namespace

void BackendEvents::on_phase(PhaseListener listener) { add(m_, phase_, std::move(listener)); }
void BackendEvents::on_running(PortListener listener) { add(m_, running_, std::move(listener)); }
void BackendEvents::on_up(PortListener listener) { add(m_, up_, std::move(listener)); }
void BackendEvents::on_stopping(StopListener listener) { add(m_, stopping_, std::move(listener)); }

void BackendEvents::report_phase(const framework::App& app, std::string_view phase) const {
    for (const auto& listener : copy_of(m_, phase_)) listener(app, phase);
}

void BackendEvents::report_running(const framework::App& app, std::uint16_t port) const {
    for (const auto& listener : copy_of(m_, running_)) listener(app, port);
}

void BackendEvents::report_up(const framework::App& app, std::uint16_t port) const {
    for (const auto& listener : copy_of(m_, up_)) listener(app, port);
}

void BackendEvents::report_stopping(const framework::App& app) const {
    for (const auto& listener : copy_of(m_, stopping_)) listener(app);
}

const BackendEvents& backend_events(const framework::App& app) { return app.state<BackendEvents>(); }

void stop_backend_services(const framework::App& app) {
    backend_events(app).report_stopping(app);
    backend::backend_stop(app.state<backend::Backend>());
}

}  // namespace qm::bring_up
