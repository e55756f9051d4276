#include "bring_up/home_owner_private.h"
#include "bring_up/local_home.h"

#include <thread>

#include "backend/backend_source.h"
#include "backend/backend_state.h"
#include "backend/earlier_run.h"
#include "bring_up/backend_events.h"
#include "bring_up/bring_up.h"
#include "bring_up/settle_home.h"
#include "places/state_files.h"
#include "platform/files.h"
#include "work/runtime.h"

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
    start_waiting_ = false;
}

bool LocalHome::set_phase(HomePhase phase, std::optional<std::uint64_t> only_for,
                          std::optional<HomeFailureNote> failure) {
    std::lock_guard lock(m_);
    if (only_for && *only_for != generation_) return false;
    phase_ = phase;
    if (phase == HomePhase::failing) failure_ = std::move(failure).value_or(HomeFailureNote{});
    else failure_.reset();
    return true;
}

std::optional<HomeFailureNote> LocalHome::failure() const {
    std::lock_guard lock(m_);
    return failure_;
}

LocalHome::Admitted LocalHome::admit_locked(bool open_live, bool coalesces, bool as_wished) {
    latest_start_opens_live_ = open_live;
    latest_start_as_wished_ = as_wished;
    ++admitted_;
    return Admitted(*this, StartTicket{generation_, ++start_sequence_, coalesces, as_wished});
}

LocalHome::Admitted::~Admitted() {
    if (home_) home_->start_ended();
}

void LocalHome::start_ended() {
    std::lock_guard lock(m_);
    --admitted_;
    settle_locked();
}

std::optional<LocalHome::Admitted> LocalHome::admit_start(bool open_live, bool as_wished) {
    std::lock_guard lock(m_);
    if (work_) {
        start_waiting_ = true;
        return std::nullopt;
    }
    return admit_locked(open_live, true, as_wished);
}

bool LocalHome::start_with_setup() {
    std::lock_guard lock(m_);
    if (work_ != HomeWork::setup) return false;
    start_waiting_ = true;
    return true;
}

std::expected<LocalHome::Admitted, HomeWork> LocalHome::admit_start_now(bool open_live) {
    std::lock_guard lock(m_);
    if (work_) return std::unexpected(*work_);
    return admit_locked(open_live, false);
}

LocalHome::Admitted LocalHome::admit_start_for_work(bool open_live) {
    std::lock_guard lock(m_);
    return admit_locked(open_live, false);
}

bool LocalHome::superseded(const StartTicket& ticket, bool open_live) const {
    std::lock_guard lock(m_);
    // A later start that leaves out the live window this one would open does
    // not stand in for it, nor does one that follows the saved wish for one
    // asked for whatever the wish.
    return start_sequence_ > ticket.sequence && (latest_start_opens_live_ || !open_live) &&
           (!latest_start_as_wished_ || ticket.as_wished);
}

std::optional<HomeWork> LocalHome::work() const {
    std::lock_guard lock(m_);
    return work_;
}

std::expected<LocalHome::Claim, HomeWork> LocalHome::claim_work(HomeWork work) {
    std::lock_guard lock(m_);
    if (work_) return std::unexpected(*work_);
    work_ = work;
    start_waiting_ = false;
    // A start admitted and not yet ended has not shown in the phase yet (or
    // is a previous work's restart): the home is in use all the same.
    const bool was_in_use =
        phase_ == HomePhase::running || phase_ == HomePhase::starting || admitted_ > 0 || backend_up_;
    return Claim{++generation_, was_in_use};
}

std::optional<LocalHome::Admitted> LocalHome::end_work(std::optional<bool> restart, std::uint64_t generation,
                                                      bool exiting) {
    std::lock_guard lock(m_);
    std::optional<Admitted> start;
    // A stop during the work forgets a start asked for before it (advance),
    // so a start still waiting came after the last stop.
    const bool wanted = restart ? *restart && (generation == generation_ || start_waiting_) : start_waiting_;
    work_.reset();
    start_waiting_ = false;
    if (wanted && !exiting) start.emplace(admit_locked(true, true));
    settle_locked();
    return start;
}

void LocalHome::settle_locked() {
    if (!work_ && admitted_ == 0 && moments_ == 0 && !backend_up_) folder_lock_.reset();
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

std::expected<void, platform::FileLock::Error> LocalHome::take_folder_locked(const std::filesystem::path& lock_file) {
    if (folder_lock_) return {};
    auto taken = platform::FileLock::try_lock(lock_file);
    if (!taken) return std::unexpected(taken.error());
    folder_lock_.emplace(std::move(*taken));
    return {};
}

namespace {

// How often a start or a verb looks again at a folder another program holds.
constexpr std::chrono::milliseconds folder_retry{10};

}  // namespace

std::expected<void, platform::FileLock::Error> LocalHome::hold_folder(const std::filesystem::path& lock_file,
                                                                      const std::function<bool()>& called_off) {
    const auto deadline = std::chrono::steady_clock::now() + folder_wait();
    for (;;) {
        {
            std::lock_guard lock(m_);
            auto taken = take_folder_locked(lock_file);
            if (taken || !taken.error().held_elsewhere || std::chrono::steady_clock::now() >= deadline) return taken;
        }
        if (called_off && called_off()) return std::unexpected(platform::FileLock::Error{true, {}});
        std::this_thread::sleep_for(folder_retry);
    }
}

std::expected<LocalHome::Moment, platform::FileLock::Error> LocalHome::hold_folder_for_moment(
    const std::filesystem::path& lock_file, const std::function<bool()>& called_off) {
    // Counted before the folder is taken, so that nothing lets it go in between.
    {
        std::lock_guard lock(m_);
        ++moments_;
    }
    Moment moment(*this);
    if (auto held = hold_folder(lock_file, called_off); !held) return std::unexpected(held.error());
    return moment;
}

LocalHome::Moment::~Moment() {
    if (!home_) return;
    std::lock_guard lock(home_->m_);
    --home_->moments_;
    home_->settle_locked();
}

std::chrono::milliseconds LocalHome::folder_wait() const {
    std::lock_guard lock(m_);
    return folder_wait_;
}

void LocalHome::set_folder_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(m_);
    folder_wait_ = wait;
}

bool LocalHome::holds_folder() const {
    std::lock_guard lock(m_);
    return folder_lock_.has_value();
}

void LocalHome::backend_up() {
    std::lock_guard lock(m_);
    backend_up_ = true;
}

void LocalHome::backend_down() {
    std::lock_guard lock(m_);
    backend_up_ = false;
    settle_locked();
}

bool LocalHome::backend_runs() const {
    std::lock_guard lock(m_);
    return backend_up_;
}

LocalHome& local_home(const framework::App& app) { return app.state<LocalHome>(); }

framework::Builder& manage_local_home(framework::Builder& builder) {
    return builder.manage<LocalHome>().manage<HomeNotices>();
}

HomePhase home_phase(const framework::App& app) { return local_home(app).phase(); }

std::expected<places::HomeLayout, std::string> home_layout(const framework::App& app) {
    auto data = app.path().app_data_dir();
    if (!data) return std::unexpected(data.error());
    return places::HomeLayout{std::move(*data)};
}

std::expected<void, std::string> with_folder_held(const framework::App& app,
                                                  const std::function<std::expected<void, std::string>()>& change) {
    auto layout = home_layout(app);
    if (!layout) return std::unexpected(std::move(layout).error());
    // A folder not made yet is nobody's: it is made to hold its lock.
    if (auto made = platform::create_private_dir(layout->data); !made) return std::unexpected(made.error());
    auto moment = local_home(app).hold_folder_for_moment(layout->lock_file());
    if (!moment) {
        if (moment.error().held_elsewhere) return std::unexpected(std::string(folder_in_use_elsewhere));
        return std::unexpected(std::move(moment.error().text));
    }
    return change();
}

bool start_home_with_setup(const framework::App& app) { return local_home(app).start_with_setup(); }

std::optional<std::string> work_in_progress_text(const framework::App& app) {
    if (const auto work = local_home(app).work()) return home_busy_text(*work);
    return std::nullopt;
}

std::optional<HomeWork> work_in_progress(const framework::App& app) { return local_home(app).work(); }

void call_off_starts(const framework::App& app) { local_home(app).advance(); }

bool runtime_installed(const framework::App& app) {
    const auto resources = app.path().resource_dir();
    return resources && backend::installed_runtime(*resources).runnable;
}

void set_home_phase(const framework::App& app, HomePhase phase) {
    local_home(app).set_phase(phase);
    backend_events(app).report_phase(app, phase);
}

std::optional<HomeFailureNote> home_failure(const framework::App& app) { return local_home(app).failure(); }

void report_home_failing(const framework::App& app, HomeFailureNote note, std::string_view text,
                         std::optional<std::uint64_t> generation, bool to_log) {
    if (!local_home(app).set_phase(HomePhase::failing, generation, std::move(note))) return;
    if (const auto layout = home_layout(app); layout && to_log)
        platform::append_to_file(layout->log(), std::string(connect_failed_line) + std::string(text) + "\n");
    backend_events(app).report_phase(app, HomePhase::failing);
}

void start_home(const framework::App& app, bool open_live, StartAs as) {
    spawn_backend_thread(app, open_live, as == StartAs::wished);
}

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

// Stops the stored child; the data folder goes with it unless work or a
// start holds it.
void stop_child(const framework::App& app) {
    backend::backend_stop(app.state<backend::Backend>());
    local_home(app).backend_down();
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

StoppedHome::StoppedHome(const framework::App& app, bool was_running, std::uint64_t generation)
    : app_(app), was_running_(was_running), generation_(generation) {
    if (was_running) restart_ = true;
}

StoppedHome::StoppedHome(StoppedHome&& other) noexcept
    : app_(std::move(other.app_)),
      was_running_(other.was_running_),
      restart_(other.restart_),
      generation_(other.generation_) {
    other.app_.reset();
}

namespace {

// Ends the claim; the start that follows it, if any, goes on its own thread.
void end_claim(const framework::App& app, std::optional<bool> restart, std::uint64_t generation) {
    auto start = local_home(app).end_work(restart, generation, app.exiting());
    // Told before the start that may follow, so that its phases come after.
    backend_events(app).report_work(app);
    if (start) spawn_admitted_start(app, true, std::move(*start));
}

}  // namespace

StoppedHome::~StoppedHome() {
    if (app_) end_claim(*app_, restart_, generation_);
}

std::expected<void, std::string> StoppedHome::start_now(bool open_live) {
    auto started = start_home_for_work(*app_, open_live);
    // The home is up, or failed on its own: nothing to do for it at the end.
    restart_ = false;
    return started;
}

std::expected<StoppedHome, WorkRefusal> claim_home_for_work(const framework::App& app, HomeWork work,
                                                            std::optional<HomePhase> mark) {
    LocalHome& home = local_home(app);
    const auto claimed = home.claim_work(work);
    if (!claimed) return std::unexpected(WorkRefusal{WorkRefusal::Kind::busy, home_busy_text(claimed.error())});
    // A claim given up before the home is stopped leaves a running backend
    // as it was; a start it called off, or one asked for meanwhile, happens.
    const auto give_up = [&] { end_claim(app, claimed->was_in_use && !home.backend_runs(), claimed->generation); };
    auto layout = home_layout(app);
    if (!layout) {
        give_up();
        return std::unexpected(WorkRefusal{WorkRefusal::Kind::failed, std::move(layout).error()});
    }
    // Nothing is stopped for work that another program's home keeps from running.
    if (auto made = platform::create_private_dir(layout->data); !made) {
        give_up();
        return std::unexpected(WorkRefusal{WorkRefusal::Kind::failed, std::move(made).error()});
    }
    const bool held_before = home.holds_folder();
    if (auto held = home.hold_folder(layout->lock_file()); !held) {
        give_up();
        if (held.error().held_elsewhere)
            return std::unexpected(WorkRefusal{WorkRefusal::Kind::held_elsewhere, std::string(folder_in_use_elsewhere)});
        return std::unexpected(WorkRefusal{WorkRefusal::Kind::failed, held.error().text});
    }
    // The claim has overridden every start asked for before it: the one in
    // flight ends, then the child stops.
    (void)home.wait_for_starts(start_end_limit);
    stop_child(app);
    // The windows learn of the work from the phase it leaves, else from its own report.
    if (mark) set_home_phase(app, *mark);
    else backend_events(app).report_work(app);
    StoppedHome stopped(app, claimed->was_in_use, claimed->generation);
    // Whatever comes after this verb now sees the work and never waits for
    // it: a stop is recorded, a start waits for the work's end, other work
    // is refused. That holds while what comes next waits, too.
    work::leave_lane();
    // A folder taken free now may still hold what a killed run of ours left
    // on it: that is put right before the work touches the home. A restore
    // it left may take a while to finish; only the exit cuts that short.
    if (!held_before) {
        if (auto settled = settle_home_folder(app, *layout, [&app] { return app.exiting(); }); !settled)
            return std::unexpected(WorkRefusal{WorkRefusal::Kind::failed, std::move(settled).error()});
    }
    return stopped;
}

}  // namespace qm::bring_up
