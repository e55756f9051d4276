#include "bring_up/local_home.h"

#include <optional>
#include <utility>

#include "backend/backend_group.h"
#include "backend/backend_source.h"
#include "backend/backend_state.h"
#include "backend/earlier_run.h"
#include "bring_up/backend_events.h"
#include "bring_up/bring_up.h"
#include "bring_up/connection_gate.h"
#include "bring_up/home_owner_private.h"
#include "bring_up/settle_home.h"
#include "places/disk_rule.h"
#include "places/state_files.h"
#include "platform/files.h"
#include "work/error_line.h"
#include "work/runtime.h"

namespace qm::bring_up {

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
    if (auto made = places::make_own_folder(places::FolderOfWrite::data, layout->data); !made)
        return std::unexpected(std::move(made.error().text));
    auto moment = local_home(app).hold_folder_for_moment(layout->lock_file());
    if (!moment) {
        if (moment.error().held_elsewhere) return std::unexpected(std::string(folder_in_use_elsewhere));
        return std::unexpected(folder_lock_refusal(moment.error(), *layout).text + std::string(wish_not_saved_tail));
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

void set_folder_wait(const framework::App& app, std::chrono::milliseconds wait) { local_home(app).set_folder_wait(wait); }

bool runtime_installed(const framework::App& app) {
    const auto resources = app.path().resource_dir();
    return resources && backend::installed_runtime(*resources).runnable;
}

void set_home_phase(const framework::App& app, HomePhase phase) {
    local_home(app).set_phase(phase);
    backend_events(app).report_phase(app, phase);
}

std::optional<std::uint64_t> put_back_notice(const framework::App& app, bool take) {
    auto* notices = app.try_state<HomeNotices>();
    if (!notices) return std::nullopt;
    auto notice = notices->put_back_at.lock();
    if (notice.poisoned()) return std::nullopt;
    return take ? std::exchange(*notice, std::nullopt) : *notice;
}

void settle_home_at_launch(const framework::App& app) {
    const auto layout = home_layout(app);
    // No folder: nothing was left in it, and nothing is made for the asking.
    if (!layout || !platform::is_folder_no_follow(layout->data)) return;
    (void)app.runtime().spawn_blocking_in_turn([app, layout = *layout] {
        // A start under way settles the folder itself.
        auto gate = app.state<ConnectionGate>().gate.try_lock();
        if (!gate || gate->poisoned()) return;
        // Only a folder taken free now: what holds it already has settled it.
        auto moment = local_home(app).hold_free_folder_to_settle(layout.lock_file());
        if (!moment) return;
        // Waiting for what the killed run left running (a restore may take
        // minutes) is the work `settle`: it shows, leaves the lane and meets
        // the verbs as any work does. A settle with nothing to wait for never
        // shows. A start asked for meanwhile goes at its end, once the gate
        // is free; then the moment ends, and the folder goes unless something
        // else of ours holds it by then.
        if (auto settled = settle_as_owner(app, layout, nullptr, {}); !settled)
            work::write_error_line(settle_failed_line, settled.error());
    });
}

void keep_folder_lock_named(const framework::App& app, std::chrono::milliseconds interval) {
    // The timer holds no App: a pending one must not keep the application alive.
    (void)app.runtime().after(interval, [weak = framework::WeakApp(app), interval] {
        const auto alive = weak.lock();
        if (!alive || alive->exiting()) return;
        local_home(*alive).keep_folder_lock_named();
        keep_folder_lock_named(*alive, interval);
    });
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
    LocalHome& home = local_home(app);
    auto start = home.end_work(restart, generation, app.exiting());
    // Told before the start that may follow, so that its phases come after.
    backend_events(app).report_work(app);
    if (!start) return;
    home.at_work_moment(WorkMoment::before_restart);
    // The restart runs under the lock on the file the path names now, where
    // no other program holds that one; otherwise under the claim record.
    home.keep_folder_lock_named();
    spawn_admitted_start(app, true, std::move(*start));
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

std::expected<void, ClaimRefused> claim_for_stop(LocalHome& home, const places::HomeLayout& layout) {
    auto claim = backend::record_claim(layout);
    if (!claim) {
        if (const auto refusal = places::disk_refusal(claim.error().code))
            return std::unexpected(ClaimRefused{
                refusal, places::disk_refusal_text(places::FolderOfWrite::data, layout.data, *refusal)});
        return std::unexpected(ClaimRefused{std::nullopt, claim.error().text()});
    }
    home.keep_claim(std::move(*claim));
    return {};
}

void hold_work_at(const framework::App& app, std::function<void(WorkMoment)> hold) {
    local_home(app).hold_work(std::move(hold));
}

std::optional<DataDiskRefusal> data_disk_refusal(const places::HomeLayout& layout, const std::filesystem::path& folder) {
    // A folder the work makes first (the backups folder) is made on the disk of the one it goes in.
    const auto tried = platform::try_write_in(places::folder_on_disk(folder));
    if (tried) return std::nullopt;
    const auto refusal = places::disk_refusal(tried.error().code);
    if (!refusal) return std::nullopt;
    return DataDiskRefusal{*refusal, places::disk_refusal_text(places::FolderOfWrite::data, layout.data, *refusal)};
}

std::expected<StoppedHome, WorkRefusal> claim_home_for_work(const framework::App& app, HomeWork work,
                                                            std::optional<HomePhase> mark,
                                                            const std::optional<std::filesystem::path>& writes_in) {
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
    if (auto made = places::make_own_folder(places::FolderOfWrite::data, layout->data); !made) {
        give_up();
        return std::unexpected(WorkRefusal{WorkRefusal::Kind::failed, std::move(made.error().text)});
    }
    if (auto held = home.hold_folder(layout->lock_file()); !held) {
        give_up();
        if (held.error().held_elsewhere)
            return std::unexpected(WorkRefusal{WorkRefusal::Kind::held_elsewhere, std::string(folder_in_use_elsewhere)});
        return std::unexpected(WorkRefusal{WorkRefusal::Kind::failed, folder_lock_refusal(held.error(), *layout).text});
    }
    // Nor for work whose writes the disk would refuse: the home runs on meanwhile.
    if (writes_in) {
        if (auto refused = data_disk_refusal(*layout, *writes_in)) {
            give_up();
            return std::unexpected(WorkRefusal{WorkRefusal::Kind::failed, std::move(refused->text)});
        }
    }
    // From the backend's stop until the home runs again, a record on disk
    // names this program, whatever becomes of the lock file meanwhile.
    if (auto claimed_on_disk = claim_for_stop(home, *layout); !claimed_on_disk) {
        give_up();
        return std::unexpected(WorkRefusal{WorkRefusal::Kind::failed, std::move(claimed_on_disk.error().text)});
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
    // The launch's settle may hold the folder: the work begins once that is done.
    home.wait_for_settle();
    // A folder not put right since this program took it (taken free now, or
    // by a start this claim called off before it got to it) may still hold
    // what a killed run of ours left on it: that is put right before the
    // work touches the home. A restore it left may take a while to finish;
    // only the exit cuts that short.
    if (!home.folder_settled()) {
        if (auto settled = settle_home_folder(app, *layout, [&app] { return app.exiting(); }); !settled)
            return std::unexpected(WorkRefusal{WorkRefusal::Kind::failed, std::move(settled).error()});
    }
    home.at_work_moment(WorkMoment::home_stopped);
    // The work's children run under the lock on the file the path names now,
    // where no other program holds that one; otherwise under the claim record.
    home.keep_folder_lock_named();
    return stopped;
}

}  // namespace qm::bring_up
