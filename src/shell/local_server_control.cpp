#include "shell/local_server_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "bring_up/local_home.h"
#include "places/disk_rule.h"
#include "places/home_layout.h"
#include "places/server_list.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "platform/clock.h"
#include "shell/local_server_status.h"
#include "shell/shell_state.h"

namespace qm::shell {

namespace {

std::atomic<std::size_t> running_timers{0};

// Counts a timer from its scheduling until the runtime lets go of it: fired,
// or dropped when the runtime shuts down at exit.
struct TimerCount {
    TimerCount() { ++running_timers; }
    ~TimerCount() { --running_timers; }
    TimerCount(const TimerCount&) = delete;
    TimerCount& operator=(const TimerCount&) = delete;
};

// Due after `delay`, and again every hold_end_retry while another program
// keeps the state files from it.
void schedule_hold_end(const framework::App& app, std::chrono::nanoseconds delay, std::uint64_t held_until) {
    // The timer holds no App: a pending one must not keep the application alive.
    (void)app.runtime().after(delay, [weak = framework::WeakApp(app), held_until,
                                      count = std::make_shared<TimerCount>()] {
        if (auto alive = weak.lock(); alive && hold_timer(*alive, held_until) == HoldEnd::again)
            schedule_hold_end(*alive, hold_end_retry, held_until);
    });
}

void spawn_hold_timer(const framework::App& app, std::uint64_t held_until) {
    const std::uint64_t now = unix_millis(app);
    schedule_hold_end(app, std::chrono::milliseconds(held_until > now ? held_until - now : 0), held_until);
}

}  // namespace

std::expected<void, std::string> start_local_server(const framework::App& app) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    // Saved and started while this program holds the folder: the start then
    // holds it on, and a program that does not hold it changes nothing.
    return bring_up::with_folder_held(app, [&]() -> std::expected<void, std::string> {
        // A setup saves the wish and starts the home itself, the first one
        // before the home counts as set up: its start stands for this one.
        if (bring_up::start_home_with_setup(app)) return {};
        auto saved = places::update_local_state(
            dirs->state, dirs->data, [](records::LocalState& state) -> std::expected<places::Save, std::string> {
                if (!state.installed) return std::unexpected(std::string(not_set_up_here));
                state.run = true;
                state.held = false;
                state.held_until.reset();
                return places::Save::yes;
            });
        if (!saved) return std::unexpected(saved.error());
        bring_up::start_home(app, true, bring_up::StartAs::wished);
        return {};
    });
}

std::expected<void, std::string> stop_local_server(const framework::App& app, bool forget,
                                                   std::optional<std::uint64_t> minutes) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    // Another program runs the home from this folder: its wish is not ours to
    // change. Checked and saved while this one holds the folder.
    return bring_up::with_folder_held(app, [&]() -> std::expected<void, std::string> {
        std::optional<std::uint64_t> held_until;
        auto saved = places::update_local_state(dirs->state, dirs->data, [&](records::LocalState& state) {
            if (forget) {
                state.run = false;
                state.held = false;
                state.held_until.reset();
            } else {
                state.held = true;
                if (minutes) held_until = unix_millis(app) + std::min(*minutes, longest_hold_minutes) * ms_per_minute;
                state.held_until = held_until;
            }
            return places::Save::yes;
        });
        if (!saved) return std::unexpected(saved.error());
        bring_up::stop_home(app, bring_up::HomePhase::stopped);
        if (!forget && held_until) spawn_hold_timer(app, *held_until);
        return {};
    });
}

HoldEnd hold_timer(const framework::App& app, std::uint64_t held_until) {
    if (app.exiting()) return HoldEnd::done;
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return HoldEnd::done;
    // Another program saving meanwhile passes: the hold the user asked to end
    // ends once it has, unless it was changed by then.
    auto files = places::take_state_files_lock(dirs->state);
    if (!files) return files.error().kind == places::StateLockError::Kind::busy ? HoldEnd::again : HoldEnd::done;
    bool ended = false;
    auto saved = places::update_local_state(dirs->state, dirs->data, [&](records::LocalState& state) {
        // Another stop, a start or a forget since: that one stands.
        if (!state.held || state.held_until != held_until || app.exiting()) return places::Save::no;
        state.held = false;
        state.held_until.reset();
        ended = true;
        return places::Save::yes;
    });
    files->unlock();  // never held while a start is on its way
    if (saved && ended) bring_up::start_home(app, true, bring_up::StartAs::wished);
    return HoldEnd::done;
}

std::size_t hold_timers_running() { return running_timers.load(); }

std::expected<void, std::string> restart_local_server(const framework::App& app) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    // The start records the home as running: a running home is not stopped
    // for a start that could not. The wish is neither read nor written: a
    // hold stays saved for the next launch.
    if (auto saves = places::check_local_state_saves(dirs->state, dirs->data); !saves)
        return std::unexpected(std::move(saves.error().text));
    // Nor for a data folder the start could not write in. A full disk is let
    // through: the start empties backend.log first, which may be room enough.
    const places::HomeLayout layout{dirs->data};
    if (auto refused = bring_up::data_disk_refusal(layout, layout.data);
        refused && refused->disk == places::DiskRefusal::read_only)
        return std::unexpected(std::move(refused->text));
    bring_up::start_home(app, true);
    return {};
}

void cancel_local_setup(const framework::App& app) {
    ShellState& shell = app.state<ShellState>();
    shell.cancel_setup.store(true);
    // The setup's start ends at its next check instead of after its health
    // wait; the setup then stops the home. Set before this looks, so that a
    // setup that has not begun its start sees the request instead.
    if (shell.setup_starting.load()) bring_up::call_off_starts(app);
}

void stop_local_reach(const framework::App& app) { app.state<ShellState>().stop_reach.store(true); }

}  // namespace qm::shell
