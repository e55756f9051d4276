#include "bring_up/bring_up.h"

#include <atomic>
#include <memory>
#include <optional>
#include <variant>

#include "backend/backend_source.h"
#include "backend/backend_state.h"
#include "backend/backend_timing.h"
#include "backend/earlier_run.h"
#include "backend/model_env.h"
#include "bring_up/backend_events.h"
#include "bring_up/backend_watch.h"
#include "bring_up/connection_gate.h"
#include "bring_up/home_failure.h"
#include "bring_up/home_owner_private.h"
#include "bring_up/home_work.h"
#include "bring_up/running_home.h"
#include "bring_up/settle_home.h"
#include "live/live_session.h"
#include "live/live_windows.h"
#include "places/disk_rule.h"
#include "places/home_erase.h"
#include "places/server_list.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "work/detached_thread.h"
#include "work/error_line.h"

namespace qm::bring_up {

namespace fs = std::filesystem;

namespace {

std::atomic<std::size_t> running_threads{0};

backend::HealthWait health_wait(const framework::App& app) {
    const auto* timing = app.try_state<backend::BackendTiming>();
    backend::HealthWait wait = timing ? timing->health_wait : backend::HealthWait{};
    wait.clock = &app.clock();
    return wait;
}

// Why a start ended without a home, as the callers tell them apart.
struct StartFailure {
    enum class Kind { failed, overridden, exiting };
    Kind kind = Kind::failed;
    std::string text;
};

StartFailure failed(std::string text) { return {StartFailure::Kind::failed, std::move(text)}; }

// Whether the start for `generation` should end now, and why.
std::optional<StartFailure> called_off(const framework::App& app, const LocalHome& home, std::uint64_t generation) {
    if (app.exiting()) return StartFailure{StartFailure::Kind::exiting, std::string(app_exiting)};
    if (!home.is_current(generation))
        return StartFailure{StartFailure::Kind::overridden, std::string(backend::start_called_off)};
    return std::nullopt;
}

// Sets and tells the phase, only while the start's generation is current.
void report_phase_for(const framework::App& app, LocalHome& home, HomePhase phase, std::uint64_t generation) {
    if (home.set_phase(phase, generation)) backend_events(app).report_phase(app, phase);
}

// A start past "starting" that ends without a home: failing, with why, while
// its generation is current; the failure to answer. A start called off
// meanwhile answers as called off, so nobody hears of a failure it overrode.
std::unexpected<StartFailure> fail_start(const framework::App& app, std::uint64_t generation, HomeFailureNote note,
                                         std::string text, bool to_log = true) {
    LocalHome& home = local_home(app);
    if (auto off = called_off(app, home, generation)) return std::unexpected(std::move(*off));
    if (!report_home_failing(app, std::move(note), text, generation, to_log))
        return std::unexpected(called_off(app, home, generation)
                                   .value_or(StartFailure{StartFailure::Kind::overridden,
                                                          std::string(backend::start_called_off)}));
    return std::unexpected(failed(std::move(text)));
}

// `hinted`: the caller holds the live window's hint for as long as this runs.
std::expected<void, StartFailure> bring_home_up(const framework::App& app, bool open_live,
                                                const LocalHome::Admitted& admitted, bool hinted) {
    const StartTicket& ticket = admitted.ticket();
    const std::uint64_t generation = ticket.generation;
    auto gate = app.state<ConnectionGate>().gate.lock();
    if (gate.poisoned()) return std::unexpected(failed(std::string(home_state_unavailable)));
    LocalHome& home = local_home(app);
    // Counted before it first asks whether it is current, so a verb that
    // moves the generation on either waits for it or is seen by it.
    const LocalHome::InFlight in_flight(home);
    if (auto off = called_off(app, home, generation)) return std::unexpected(std::move(*off));
    // Starts asked for in quick succession: the latest does the work for all.
    if (ticket.coalesces && home.superseded(ticket, open_live))
        return std::unexpected(StartFailure{StartFailure::Kind::overridden, std::string(backend::start_called_off)});

    const auto& paths = app.path();
    const auto config_dir = paths.app_config_dir();
    if (!config_dir) return std::unexpected(failed(config_dir.error()));
    const auto data_dir = paths.app_data_dir();
    if (!data_dir) return std::unexpected(failed(data_dir.error()));
    const auto resource_dir = paths.resource_dir();
    if (!resource_dir) return std::unexpected(failed(resource_dir.error()));
    const places::HomeLayout layout{*data_dir};

    const fs::path web = *resource_dir / "web";
    const auto model_settings = backend::model_env_path(*config_dir, *data_dir);

    auto source = backend::find_backend_source(*resource_dir, *config_dir);
    if (!source) return std::unexpected(failed(source.error()));
    // Neither the runtime nor a developer backend: nothing to bring up.
    if (!*source) return {};

    // A new live window follows the backend's start: the engine gets its view
    // ready meanwhile. An open one is only moved to the new address.
    const bool new_live_window = open_live && !app.get_window(live::live_label);
    framework::WindowHint live_window_hint =
        new_live_window && !hinted ? app.expect_window() : framework::WindowHint();
    if (auto* dev = std::get_if<backend::DevBackendConfig>(&**source); dev && model_settings)
        dev->env_file = *model_settings;

    // The owner key goes in here: the folder is ours alone, as the configuration folder is.
    if (auto made = places::make_own_folder(places::FolderOfWrite::data, *data_dir); !made) {
        if (!made.error().disk) return std::unexpected(failed(std::move(made.error().text)));
        return fail_start(app, generation, {.why = disk_failure(*made.error().disk)}, std::move(made.error().text));
    }

    auto& backend_state = app.state<backend::Backend>();
    // A restart: from the running backend's stop until the new one is
    // recorded, a record on disk names this program. One that cannot be
    // written stops nothing, but for a full disk: the start empties
    // backend.log and may well come up there, and the folder's lock names
    // this program meanwhile as it always has.
    if (home.backend_runs() && !home.has_claim()) {
        auto claimed = claim_for_stop(home, layout);
        if (claimed) home.keep_folder_lock_named();
        else if (claimed.error().disk != places::DiskRefusal::full)
            return std::unexpected(failed(std::move(claimed.error().text)));
    }
    backend::backend_stop(backend_state);
    home.backend_down();
    report_phase_for(app, home, HomePhase::starting, generation);

    // One backend per home: another program running one from this folder keeps it.
    if (auto held = home.hold_folder(layout.lock_file(), [&] { return called_off(app, home, generation).has_value(); });
        !held) {
        // The folder is not ours: neither is its log.
        if (held.error().held_elsewhere)
            return fail_start(app, generation, {.why = places::HomeFailure::other}, std::string(home_open_elsewhere),
                              false);
        auto refused = folder_lock_refusal(held.error(), layout);
        return fail_start(app, generation, std::move(refused.note), std::move(refused.text));
    }
    // The wish as it stands now that no other program can change it: one that
    // stopped or held the home while this start waited has the last word.
    if (ticket.as_wished &&
        places::wish_keeps_stopped(places::load_local_state(*config_dir, *data_dir), app.clock().unix_ms())) {
        report_phase_for(app, home, HomePhase::stopped, generation);
        return std::unexpected(StartFailure{StartFailure::Kind::overridden, std::string(backend::start_called_off)});
    }
    // What a killed earlier run left on the folder goes first: no backend
    // runs while its work still moves the home. A wait for it is the work
    // `settle`, during which this start no longer counts as in flight: a
    // stop calls it off at once, and it ends once the settle is over.
    if (auto settled =
            settle_as_owner(app, layout, &ticket, [&] { return called_off(app, home, generation).has_value(); });
        !settled) {
        return fail_start(app, generation, {.why = places::HomeFailure::other}, std::move(settled).error());
    }
    if (auto off = called_off(app, home, generation)) return std::unexpected(std::move(*off));
    // A home installed here whose folder is gone (an erase cut short, say) is
    // never replaced by a new empty one with a new owner key.
    if (auto ready = places::home_ready_to_start(layout, *config_dir); !ready) {
        if (const auto blocked = ready.error().blocked_erase)
            return fail_start(app, generation,
                              {.why = places::HomeFailure::erase_unfinished, .at = {layout.home(), *blocked / "home"}},
                              std::move(ready.error().text));
        return fail_start(app, generation, {.why = places::HomeFailure::other}, std::move(ready.error().text));
    }

    const auto* timing = app.try_state<backend::BackendTiming>();
    const auto owner_key = timing && timing->read_owner_key ? timing->read_owner_key(layout.owner_key())
                                                            : backend::load_or_create_owner_key(layout.owner_key());
    if (!owner_key) {
        return fail_start(app, generation,
                          {.why = failure_for_write_error(owner_key.error().code, places::HomeFailure::owner_key)},
                          std::move(owner_key.error().text));
    }

    const auto wait = health_wait(app);
    const backend::StartCancel cancelled = [&] { return called_off(app, home, generation).has_value(); };
    auto started = std::visit(
        [&](const auto& chosen) -> std::expected<backend::StartedBackend, backend::LaunchError> {
            if constexpr (std::is_same_v<std::decay_t<decltype(chosen)>, backend::InstalledRuntime>) {
                return backend::start_installed_backend(chosen.executable, model_settings, layout.home(), web,
                                                        layout.log(), *owner_key, app.config().version, wait,
                                                        cancelled);
            } else {
                return backend::start_dev_backend(chosen, layout.home(), web, layout.log(), *owner_key, wait,
                                                  cancelled);
            }
        },
        **source);
    if (!started) {
        const bool log = started.error().part == backend::LaunchError::Part::log;
        return fail_start(app, generation,
                          {.why = failure_for_write_error(started.error().code,
                                                          log ? places::HomeFailure::log : places::HomeFailure::launch)},
                          std::move(started.error().text));
    }

    // A quit or a stop while the backend came up: nothing of this start is
    // recorded, and no child of it outlives the stop (returning drops the
    // child's handle, which kills and reaps it).
    if (auto off = called_off(app, home, generation)) return std::unexpected(std::move(*off));
    const std::uint16_t port = started->port;
    auto recorded = record_local_server_running(app, port, generation);
    if (!recorded || !*recorded) {
        // The child goes before anyone hears of the failure: nothing of it runs then.
        { const platform::Child dropped = std::move(started->child); }
        if (!recorded)
            return fail_start(app, generation, {.why = recorded.error().why}, std::move(recorded.error().text));
        return std::unexpected(called_off(app, home, generation).value_or(failed(std::string(backend::start_called_off))));
    }
    // Asked again with the child lock held, which every stop takes too.
    auto refused = [&]() -> std::optional<std::string> {
        if (auto off = called_off(app, home, generation)) return std::move(off->text);
        return std::nullopt;
    };
    const std::uint32_t pid = started->launch.pid;
    if (auto stored =
            backend::backend_store_child(backend_state, std::move(started->child), started->launch, refused);
        !stored) {
        return fail_start(app, generation, {.why = places::HomeFailure::store}, std::move(stored).error());
    }
    home.backend_up();
    watch_backend(app, pid, generation, layout.log());

    if (open_live) {
        // The window opens on the main thread later: only if no stop came in between.
        auto still_wanted = [app, generation] { return local_home(app).is_current(generation) && !app.exiting(); };
        if (auto session = live::open_live_session(port, *owner_key, app, still_wanted); !session) {
            backend::backend_stop(backend_state);
            home.backend_down();
            return fail_start(app, generation, {.why = places::HomeFailure::live}, std::move(session).error());
        }
    }
    if (auto off = called_off(app, home, generation)) return std::unexpected(std::move(*off));
    backend_events(app).report_up(app, port);
    return {};
}

void run_start(const framework::App& app, bool open_live, const LocalHome::Admitted& admitted, bool hinted) {
    // An exception here ends the thread through spawn_detached; the gate it
    // held is poisoned by then, so later bring-ups refuse at once.
    const auto result = bring_home_up(app, open_live, admitted, hinted);
    // A start that a stop overrode has nothing to report.
    if (result || result.error().kind == StartFailure::Kind::overridden) return;
    work::write_error_line(connect_failed_line, result.error().text);
    // On the main thread, so after the setup hook that opens "main" (and
    // starts this thread first) has returned.
    (void)app.run_on_main_thread(
        [app, title = app.config().product_name + std::string(connect_failed_title) + result.error().text] {
            if (auto main_window = app.get_window("main")) (void)main_window->set_title(title);
        });
}

}  // namespace

void spawn_admitted_start(const framework::App& app, bool open_live, LocalHome::Admitted admitted) {
    // The live window's hint is taken here, once the thread is on its way
    // (on the main thread the engine starts the window's view at once, which
    // takes a while), and lasts as long as the thread.
    auto live_window_hint = std::make_shared<framework::WindowHint>();
    const bool hinted = open_live && !app.get_window(live::live_label);
    ++running_threads;
    work::spawn_detached("backend bring-up thread",
                         [app, open_live, admitted = std::move(admitted), live_window_hint, hinted]() mutable {
                             {
                                 const framework::App own = std::move(app);
                                 const LocalHome::Admitted start = std::move(admitted);
                                 run_start(own, open_live, start, hinted);
                             }
                             live_window_hint.reset();
                             // Counted down only once this thread holds nothing of the application.
                             --running_threads;
                         });
    if (hinted) *live_window_hint = app.expect_window();
}

void spawn_backend_thread(const framework::App& app, bool open_live, bool as_wished) {
    // The start belongs to the home as it is now: a stop from here on
    // overrides it. During a piece of work it waits for the work's end.
    LocalHome& home = local_home(app);
    if (auto admitted = home.admit_start(open_live, as_wished))
        spawn_admitted_start(app, open_live, std::move(*admitted));
    else if (home.work() == HomeWork::settle)
        backend_events(app).report_phase(app, HomePhase::starting);
}

std::size_t backend_threads_running() { return running_threads.load(); }

std::expected<void, std::string> connect_local_backend(const framework::App& app, bool open_live) {
    const auto admitted = local_home(app).admit_start_now(open_live);
    if (!admitted) return std::unexpected(home_busy_text(admitted.error()));
    auto done = bring_home_up(app, open_live, *admitted, false);
    if (!done) return std::unexpected(std::move(done.error().text));
    return {};
}

std::expected<void, std::string> start_home_for_work(const framework::App& app, bool open_live) {
    const auto admitted = local_home(app).admit_start_for_work(open_live);
    auto done = bring_home_up(app, open_live, admitted, false);
    if (!done) return std::unexpected(std::move(done.error().text));
    return {};
}

}  // namespace qm::bring_up
