// Starting, stopping and holding the local home from a shell window. No
// runtime is installed, so a bring-up finds nothing to start: what matters
// here is the saved wish, the phase, and the hold timer, due on the runtime's
// clock, a fake one that the test moves.

#include <chrono>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "backend/test_support.h"
#include "bring_up/bring_up.h"
#include "bring_up/local_home.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "records/place_records.h"
#include "shell/local_server_control.h"
#include "shell/shell_state.h"
#include "shell_app.h"

namespace qm::shell::testing {
namespace {

using records::LocalState;
using namespace std::chrono_literals;

constexpr std::uint64_t control_t0 = 1'700'000'000'000;

struct Hold : ::testing::Test {
    std::shared_ptr<platform::FakeClock> app_clock =
        std::make_shared<platform::FakeClock>(platform::FakeClock::SleepMode::block, static_cast<std::int64_t>(control_t0));
    platform::FakeClock& clock = *app_clock;
    ShellApp shell{app_clock};

    void SetUp() override { shell.start(); }
    void TearDown() override {
        // No timer may outlive the clock it sleeps on.
        clock.advance(std::chrono::hours(48));
        EXPECT_TRUE(shell.driver.pump_until(
            [] { return hold_timers_running() == 0 && bring_up::backend_threads_running() == 0; }));
    }

    void save(const LocalState& state) { ASSERT_TRUE(places::save_local_state(shell.state_dir(), state)); }
    LocalState saved() { return places::load_local_state(shell.state_dir(), shell.data_dir()); }
    static LocalState running() {
        LocalState state;
        state.installed = state.run = true;
        return state;
    }
    Reply stop(const std::string& args) { return shell.call("welcome", "local_server_stop", args); }
    void wait_timers(std::size_t count) {
        ASSERT_TRUE(shell.driver.pump_until([&] { return hold_timers_running() == count; })) << hold_timers_running();
    }
};

TEST_F(Hold, EachStopSavesItsWishStopsAndSaysStopped) {
    struct Case {
        const char* args;
        bool run, held;
        std::optional<std::uint64_t> held_for;  // ms after the stop
        std::size_t timers;
    } cases[] = {
        {R"({"forget":true,"minutes":30})", false, false, std::nullopt, 0},
        {R"({"forget":false})", true, true, std::nullopt, 0},
        {R"({"forget":false,"minutes":null})", true, true, std::nullopt, 0},
        {R"({"forget":false,"minutes":60})", true, true, 3'600'000, 1},
        {R"({"forget":false,"minutes":5000})", true, true, 86'400'000, 1},  // cut to 24 hours
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        save(running());
        const std::size_t before = shell.phases().size();
        const std::uint64_t now = clock.unix_ms();
        EXPECT_EQ(stop(c.args), answered("null"));
        const LocalState after = saved();
        EXPECT_EQ(after.run, c.run);
        EXPECT_EQ(after.held, c.held);
        EXPECT_EQ(after.held_until, c.held_for ? std::optional(now + *c.held_for) : std::nullopt);
        EXPECT_EQ(hold_timers_running(), c.timers);
        ASSERT_EQ(shell.phases().size(), before + 1);
        EXPECT_EQ(shell.phases().back(), "stopped");
        EXPECT_EQ(shell.payloads("local-server://status").back()["held"], c.held);
        // Let this case's timer find a hold that is no longer its own.
        save(running());
        clock.advance(std::chrono::hours(25));
        wait_timers(0);
        EXPECT_EQ(saved(), running());
    }
}

TEST_F(Hold, ArgumentsThatAreNotAWholeNumberOfMinutesAreRefusedBeforeAnythingChanges) {
    save(running());
    for (const char* args : {R"({"forget":false,"minutes":-1})", R"({"forget":false,"minutes":1.5})",
                             R"({"minutes":5})", R"({"forget":"no"})"}) {
        SCOPED_TRACE(args);
        EXPECT_FALSE(stop(args).ok);
    }
    EXPECT_EQ(saved(), running());
    EXPECT_TRUE(shell.phases().empty());
}

TEST_F(Hold, ALaterHoldSupersedesAnEarlierOne) {
    save(running());
    EXPECT_EQ(stop(R"({"forget":false,"minutes":5})"), answered("null"));
    EXPECT_EQ(stop(R"({"forget":false,"minutes":10})"), answered("null"));
    wait_timers(2);

    clock.advance(5min);  // the first timer wakes to a hold that is not its own
    wait_timers(1);
    EXPECT_TRUE(saved().held);
    EXPECT_EQ(saved().held_until, control_t0 + 600'000);

    clock.advance(5min);  // the second one ends its hold and starts the home
    wait_timers(0);
    LocalState expected = running();
    EXPECT_EQ(saved(), expected);
}

TEST_F(Hold, AStartOrAForgetDuringATimedHoldStandsWhenTheTimerWakes) {
    for (const char* later : {"start", "forget"}) {
        SCOPED_TRACE(later);
        save(running());
        EXPECT_EQ(stop(R"({"forget":false,"minutes":1})"), answered("null"));
        wait_timers(1);
        if (std::string(later) == "start") {
            EXPECT_EQ(shell.call("welcome", "local_server_start"), answered("null"));
        } else {
            EXPECT_EQ(stop(R"({"forget":true})"), answered("null"));
        }
        const LocalState before_wake = saved();
        clock.advance(1min);
        wait_timers(0);
        EXPECT_EQ(saved(), before_wake);
        EXPECT_EQ(saved().run, std::string(later) == "start");
    }
}

TEST_F(Hold, AHoldOfZeroMinutesEndsAtOnce) {
    save(running());
    EXPECT_EQ(stop(R"({"forget":false,"minutes":0})"), answered("null"));
    wait_timers(0);
    EXPECT_EQ(saved(), running());
}

TEST_F(Hold, ATimerThatWakesWhileTheAppExitsLeavesTheHoldAlone) {
    save(running());
    EXPECT_EQ(stop(R"({"forget":false,"minutes":1})"), answered("null"));
    wait_timers(1);
    const LocalState held = saved();
    shell.app->exit(0);
    shell.driver.pump();
    clock.advance(1min);
    wait_timers(0);
    EXPECT_EQ(saved(), held);
}

// A hold's end that meets another program saving (the state files locked
// past the wait) tries again every few seconds until it saves, unless the
// hold was changed meanwhile; it stops at exit. The wait behind the lock is
// on a clock of its own, so each try is seen asleep there and let on.
TEST_F(Hold, AHoldsEndBehindABusyStateLockTriesAgainUntilItSaves) {
    struct Case {
        const char* name;
        // While the retry waits behind the lock, before the lock goes; the state saved then.
        std::function<std::optional<LocalState>(Hold&)> meanwhile;
    };
    const Case cases[] = {
        {"the lock let go", [](Hold&) { return std::optional<LocalState>(); }},
        {"the hold changed by the other program",
         [](Hold& t) {
             LocalState other = running();
             other.held = true;
             other.held_until = control_t0 + 7'200'000;
             // Written as the program holding the lock writes it.
             EXPECT_TRUE(platform::write_file_atomically(t.shell.state_dir() / "local-server.json",
                                                         records::local_state_file_text(other)));
             return std::optional<LocalState>(other);
         }},
        {"the program exits meanwhile",
         [](Hold& t) {
             LocalState held = t.saved();
             t.shell.app->exit(0);
             return std::optional<LocalState>(held);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        save(running());
        EXPECT_EQ(stop(R"({"forget":false,"minutes":1})"), answered("null"));
        wait_timers(1);
        std::optional<qm::testing::StateLockHolder> holder(std::in_place, shell.state_dir() / "state.lock");
        platform::FakeClock lock_wait(platform::FakeClock::SleepMode::block);
        std::optional<places::StateFilesClockOverride> lock_clock(std::in_place, lock_wait);
        // Due after the hold's minute: the first try waits behind the lock
        // until its wait runs out.
        clock.advance(1min);
        ASSERT_TRUE(shell.driver.pump_until([&] { return lock_wait.sleepers() == 1; }));
        lock_wait.advance(places::state_lock_wait);
        ASSERT_TRUE(shell.driver.pump_until([&] { return lock_wait.sleepers() == 0; }));
        EXPECT_TRUE(saved().held);
        // Its retry, a few seconds on, waits behind the lock again.
        ASSERT_TRUE(shell.driver.pump_until([&] {
            clock.advance(hold_end_retry);
            return lock_wait.sleepers() == 1;
        }));
        const std::optional<LocalState> changed = c.meanwhile(*this);
        holder.reset();
        lock_wait.advance(std::chrono::milliseconds(5));
        ASSERT_TRUE(shell.driver.pump_until([] { return hold_timers_running() == 0; }));
        lock_clock.reset();
        EXPECT_EQ(saved(), changed.value_or(running()));
    }
}

// A hold's end starts the home as the saved wish says, read again once the
// start holds the data folder: when it waited for another program's moment
// on the folder, the hold that program saved meanwhile keeps the home
// stopped, and the folder is let go.
TEST_F(Hold, AHoldsEndThatWaitedForTheFolderFollowsAHoldSavedMeanwhile) {
    const std::string install = std::string(QM_SOURCE_DIR) + "/stand-ins/runtime/install-as-runtime '" +
                                shell.resource_dir().string() + "' > /dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0);
    fs::create_directories(shell.data_dir() / "home");
    // Long enough that the start waits for the other program, never gives up.
    bring_up::set_folder_wait(*shell.app, 60s);
    save(running());
    EXPECT_EQ(stop(R"({"forget":false,"minutes":1})"), answered("null"));
    wait_timers(1);
    const std::size_t before = shell.phases().size();
    // The other program's moment: it holds the folder while it saves its hold.
    std::optional<platform::FileLock> other;
    {
        auto taken = platform::FileLock::try_lock(shell.data_dir() / "backend.lock");
        ASSERT_TRUE(taken.has_value()) << taken.error().text;
        other.emplace(std::move(*taken));
    }
    clock.advance(1min);
    // The hold's end saved and its start waits for the folder.
    ASSERT_TRUE(shell.driver.pump_until([&] {
        const auto phases = shell.phases();
        return phases.size() > before && phases.back() == "starting";
    }));
    LocalState held = running();
    held.held = true;
    EXPECT_TRUE(platform::write_file_atomically(shell.state_dir() / "local-server.json",
                                                records::local_state_file_text(held)));
    other.reset();
    ASSERT_TRUE(shell.driver.pump_until(
        [] { return hold_timers_running() == 0 && bring_up::backend_threads_running() == 0; }))
        << "the start went on past the folder: " << ::testing::PrintToString(shell.phases());
    const auto phases = shell.phases();
    EXPECT_EQ(phases.back(), "stopped") << ::testing::PrintToString(phases);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "running"), 0) << "the start ran a home the other program held";
    EXPECT_EQ(saved(), held);
    EXPECT_TRUE(platform::FileLock::try_lock(shell.data_dir() / "backend.lock").has_value())
        << "the folder stayed held with no backend";
    shell.end_home();
}

TEST_F(Hold, StartNeedsAHomeSetUpHereAndClearsAnyHold) {
    EXPECT_EQ(shell.call("welcome", "local_server_start"), refused("这台电脑上还没有设置服务"));
    EXPECT_FALSE(fs::exists(shell.state_dir() / "local-server.json"));

    LocalState held;
    held.installed = true;
    held.held = true;
    held.held_until = control_t0 + 5;
    held.owner_name = "Ada";
    save(held);
    EXPECT_EQ(shell.call("welcome", "local_server_start"), answered("null"));
    LocalState expected = held;
    expected.run = true;
    expected.held = false;
    expected.held_until.reset();
    EXPECT_EQ(saved(), expected);
}

TEST_F(Hold, RestartLeavesTheSavedHoldInPlace) {
    LocalState held = running();
    held.held = true;
    save(held);
    EXPECT_EQ(shell.call("welcome", "local_server_restart"), answered("null"));
    ASSERT_TRUE(shell.driver.pump_until([] { return bring_up::backend_threads_running() == 0; }));
    EXPECT_EQ(saved(), held);
}

TEST_F(Hold, TheFlagCommandsAreRefusedToOtherWindowsAndLeaveTheFlagsAlone) {
    for (const char* command : {"local_server_cancel", "local_server_reach_stop", "local_server_stop"}) {
        SCOPED_TRACE(command);
        auto reply = shell.driver.call(CallerSpec{.label = "live", .url = "http://127.0.0.1:4100/"}, command,
                                       R"({"forget":true})");
        EXPECT_EQ(reply, refused("这个窗口不能使用宿主命令"));
    }
    auto& state = shell.app->state<ShellState>();
    EXPECT_FALSE(state.cancel_setup.load());
    EXPECT_FALSE(state.stop_reach.load());
    EXPECT_EQ(shell.call("welcome", "local_server_cancel"), answered("null"));
    EXPECT_EQ(shell.call("welcome", "local_server_reach_stop"), answered("null"));
    EXPECT_TRUE(state.cancel_setup.load());
    EXPECT_TRUE(state.stop_reach.load());
}

}  // namespace
}  // namespace qm::shell::testing
