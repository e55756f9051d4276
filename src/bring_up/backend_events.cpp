/*
 * Keeps one list of callbacks per kind of event, all behind a single mutex, and calls a list's
 * entries when its event is reported. Registration appends through add; a report takes a snapshot
 * through copy_of and calls it entry by entry on the calling thread. Past events are not kept, so
 * a listener added late hears only later reports.
 */
#include "bring_up/backend_events.h"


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
    // The returned copy is built before the lock is released, so no add can change the vector
    // halfway through.
    return listeners;
}

}  // namespace

void BackendEvents::on_phase(PhaseListener listener) { add(m_, phase_, std::move(listener)); }
void BackendEvents::on_running(PortListener listener) { add(m_, running_, std::move(listener)); }
void BackendEvents::on_up(PortListener listener) { add(m_, up_, std::move(listener)); }
void BackendEvents::on_stopping(StopListener listener) { add(m_, stopping_, std::move(listener)); }
void BackendEvents::on_resuming(StopListener listener) { add(m_, resuming_, std::move(listener)); }
void BackendEvents::on_work(StopListener listener) { add(m_, work_, std::move(listener)); }

void BackendEvents::report_phase(const framework::App& app, places::HomePhase phase) const {
    // The copy lives until the loop ends: a listener added meanwhile is first called at the next
    // report. An exception from one listener skips those after it.
    for (const auto& listener : copy_of(m_, phase_)) listener(app, phase);
}

void BackendEvents::report_running(const framework::App& app, std::uint16_t port) const {
    for (const auto& listener : copy_of(m_, running_)) listener(app, port);
}

void BackendEvents::report_up(const framework::App& app, std::uint16_t port) const {
    for (const auto& listener : copy_of(m_, up_)) listener(app, port);
}

void BackendEvents::report_stopping(const framework::App& app) const {
    // Returns only after each listener has returned, so the caller can stop the backend
    // afterwards.
    for (const auto& listener : copy_of(m_, stopping_)) listener(app);
}

void BackendEvents::report_resuming(const framework::App& app) const {
    for (const auto& listener : copy_of(m_, resuming_)) listener(app);
}

void BackendEvents::report_work(const framework::App& app) const {
    for (const auto& listener : copy_of(m_, work_)) listener(app);
}

// The mutex makes BackendEvents uncopyable, so callers share the registered object; const lets
// them report but not add listeners.
const BackendEvents& backend_events(const framework::App& app) { return app.state<BackendEvents>(); }

}  // namespace qm::bring_up
