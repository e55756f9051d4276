#include "bring_up/local_home.h"

#include "backend/backend_source.h"
#include "backend/backend_state.h"
#include "bring_up/backend_events.h"
#include "bring_up/bring_up.h"
#include "places/state_files.h"

namespace qm::bring_up {

HomePhase LocalHome::phase() const {
    std::lock_guard lock(m_);
    return phase_;
}

std::uint64_t LocalHome::generation() const {
    std::lock_guard lock(m_);
    return generation_;
}

void LocalHome::advance() {
    std::lock_guard lock(m_);
    ++generation_;
}

bool LocalHome::set_phase(HomePhase phase, std::optional<std::uint64_t> only_for) {
    std::lock_guard lock(m_);
    if (only_for && *only_for != generation_) return false;
    phase_ = phase;
    return true;
}

LocalHome::InFlight::InFlight(LocalHome& home) : home_(home) {
    std::lock_guard lock(home_.m_);
    ++home_.in_flight_;
}

LocalHome::InFlight::~InFlight() {
    std::lock_guard lock(home_.m_);
    --home_.in_flight_;
    home_.starts_ended_.notify_all();
}

bool LocalHome::wait_for_starts(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return starts_ended_.wait_for(lock, limit, [&] { return in_flight_ == 0; });
}

std::expected<void, platform::FileLock::Error> LocalHome::hold_folder(const std::filesystem::path& lock_file) {
    std::lock_guard lock(m_);
    if (folder_lock_) return {};
    auto taken = platform::FileLock::try_lock(lock_file);
    if (!taken) return std::unexpected(taken.error());
    folder_lock_.emplace(std::move(*taken));
    return {};
}

void LocalHome::release_folder() {
    std::lock_guard lock(m_);
    folder_lock_.reset();
}

LocalHome& local_home(const framework::App& app) { return app.state<LocalHome>(); }

HomePhase home_phase(const framework::App& app) { return local_home(app).phase(); }

std::expected<places::HomeLayout, std::string> home_layout(const framework::App& app) {
    auto data = app.path().app_data_dir();
    if (!data) return std::unexpected(data.error());
    return places::HomeLayout{std::move(*data)};
}

bool runtime_installed(const framework::App& app) {
    const auto resources = app.path().resource_dir();
    return resources && backend::installed_runtime(*resources).runnable;
}

void set_home_phase(const framework::App& app, HomePhase phase) {
    local_home(app).set_phase(phase);
    backend_events(app).report_phase(app, phase);
}

void start_home(const framework::App& app, bool open_live) { spawn_backend_thread(app, open_live); }

std::expected<void, std::string> start_home_now(const framework::App& app, bool open_live) {
    return connect_local_backend(app, open_live);
}

namespace {

// Overrides every start asked for so far and lets the one in flight end (it
// checks between health probes, so this is short).
void end_starts(LocalHome& home) {
    home.advance();
    (void)home.wait_for_starts(start_end_limit);
}

// Stops the stored child and lets go of the data folder.
void stop_child(const framework::App& app) {
    backend::backend_stop(app.state<backend::Backend>());
    local_home(app).release_folder();
}

}  // namespace

bool in_use(HomePhase phase) { return phase == HomePhase::running || phase == HomePhase::starting; }

void stop_home(const framework::App& app, std::optional<HomePhase> mark) {
    end_starts(local_home(app));
    stop_child(app);
    if (mark) set_home_phase(app, *mark);
}

void stop_home_services(const framework::App& app) {
    // A start in flight ends first, so that nothing it starts is missed by
    // the stopping listeners.
    end_starts(local_home(app));
    backend_events(app).report_stopping(app);
    stop_child(app);
}

void resume_home_services(const framework::App& app, Resume start) {
    backend_events(app).report_resuming(app);
    if (start != Resume::services_only) start_home(app, start == Resume::home_with_live_window);
}

StoppedHome::StoppedHome(const framework::App& app, bool was_running)
    : app_(app), was_running_(was_running), restart_(was_running) {}

StoppedHome::~StoppedHome() {
    if (restart_ && !app_.exiting()) start_home(app_, true);
}

StoppedHome stop_home_for_work(const framework::App& app, std::optional<HomePhase> mark) {
    const HomePhase before = home_phase(app);
    stop_home(app, mark);
    return StoppedHome(app, in_use(before));
}

}  // namespace qm::bring_up
