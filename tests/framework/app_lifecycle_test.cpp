// Managed states, the setup hook, run events and exit.

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "framework/headless/driver.h"
#include "harness.h"

namespace qm::framework {
namespace {

using testing::Harness;
using namespace std::chrono_literals;

// The mutex makes this type neither copyable nor movable, so a managed state has to be constructed
// in the place where it is kept.
struct Gate {
    std::mutex lock;
    int opened = 0;
};
// Has no default constructor: its value shows that the arguments of manage() reach the state.
struct Counter {
    explicit Counter(int start) : value(start) {}
    int value;
};
namespace inner {
// Not passed to manage() by any test. It sits in a nested namespace so that the fatal text has to
// show the whole qualified name.
struct NeverManaged {};
}  // namespace inner

TEST(ManagedStates, AreFoundByTypeInRegistrationOrder) {
    Harness h;
    h.builder.manage<Counter>(41).manage<Gate>();
    App& app = h.start();
    // state() gives a reference to the kept object, not a copy, so the change is seen by the next
    // lookup: 41 becomes 42.
    app.state<Counter>().value++;
    EXPECT_EQ(app.state<Counter>().value, 42);
    EXPECT_EQ(&app.state<Gate>(), &App(app).state<Gate>()) << "copies of the handle share one state";
    // try_state answers a missing type with null, where state() ends the process.
    EXPECT_EQ(app.try_state<inner::NeverManaged>(), nullptr);
    EXPECT_EQ(app.managed_state_names(),
              (std::vector<std::string>{"qm::framework::(anonymous namespace)::Counter",
                                        "qm::framework::(anonymous namespace)::Gate"}));
}

// Errors that end the process: each must exit with code 101 and leave a text that says what was
// wrong.
class FatalErrors : public ::testing::Test {
protected:
    // In this style GoogleTest runs the test binary anew for the dying statement instead of going
    // on from a bare fork, which matters once a test process has threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalErrors, ManagingATypeTwiceEndsTheProcessNamingIt) {
    // The expected text is a regular expression matched against the standard error output, hence
    // the escaped parentheses around the anonymous namespace.
    EXPECT_EXIT(
        {
            Builder b;
            b.manage<Gate>().manage<Gate>();
        },
        ::testing::ExitedWithCode(101), "state of type qm::framework::\\(anonymous namespace\\)::Gate is already managed");
}

TEST_F(FatalErrors, LookingUpAnUnmanagedTypeEndsTheProcessNamingIt) {
    EXPECT_EXIT(
        {
            Harness h;
            h.start().state<inner::NeverManaged>();
        },
        ::testing::ExitedWithCode(101), "state not managed for type qm::framework::\\(anonymous namespace\\)::inner::NeverManaged");
}

// The hook's error is not handed back to the caller of start(); it ends the process, and the
// hook's text appears in the output.
TEST_F(FatalErrors, AFailingSetupHookEndsTheProcessWithItsText) {
    EXPECT_EXIT(
        {
            Harness h;
            h.builder.setup([](App&) -> std::expected<void, std::string> {
                return std::unexpected("正式版缺少随包后端，请重新安装 Quillmar");
            });
            h.start();
        },
        ::testing::ExitedWithCode(101), "正式版缺少随包后端，请重新安装 Quillmar");
}

// A harness without dialogs set up: asking for them is fatal like asking for an unmanaged type,
// and the text names the missing type.
TEST_F(FatalErrors, DialogsWithoutTheFacilityEndTheProcess) {
    EXPECT_EXIT(
        {
            Harness h;
            h.start().dialogs();
        },
        ::testing::ExitedWithCode(101), "qm::framework::Dialogs");
}

TEST(RunEvents, SetupHookRunsOnceBeforeReady) {
    Harness h;
    std::vector<std::string> order;
    h.builder.setup([&](App& app) -> std::expected<void, std::string> {
        order.push_back(app.is_main_thread() ? "setup on main" : "setup elsewhere");
        return {};
    });
    h.start();
    // This entry is added after start() has returned, from the count of ready events. A hook that
    // ran late, twice or on another thread would give a different list.
    order.push_back(h.count(RunEventKind::ready) == 1 ? "ready" : "no ready");
    EXPECT_EQ(order, (std::vector<std::string>{"setup on main", "ready"}));
}

// Follows the whole way out: the first closed window changes nothing, the last brings one exit
// request and one exit, and whatever is asked afterwards has no effect.
TEST(RunEvents, ClosingTheLastWindowExitsOnceWithCodeZero) {
    Harness h;
    App& app = h.start();
    h.window("main");
    h.window("prefs");
    h.driver.close_window("main");
    EXPECT_EQ(h.count(RunEventKind::exit), 0) << "one window is still open";
    h.driver.close_window("prefs");
    EXPECT_EQ(h.count(RunEventKind::exit_requested), 1);
    EXPECT_EQ(h.count(RunEventKind::exit), 1);
    EXPECT_TRUE(h.driver.exited());
    EXPECT_EQ(h.driver.exit_code(), 0);
    // The exit is already done, so neither the code nor the count of events may change.
    app.exit(3);  // a later exit changes nothing
    EXPECT_EQ(h.count(RunEventKind::exit), 1);
    EXPECT_EQ(h.driver.exit_code(), 0);
    // Once exited, the application makes no new window; it answers with an error instead of ending
    // the process.
    EXPECT_FALSE(app.create_window({.label = "late", .url = "x.html"}).has_value());
}

TEST(RunEvents, ExitClosesRemainingWindowsAndReportsItsCode) {
    Harness h;
    App& app = h.start();
    h.window("main");
    h.window("live");
    // Called on the main thread, the exit is complete when the call returns, so the events can be
    // counted without pumping.
    app.exit(7);
    EXPECT_EQ(h.count(RunEventKind::exit), 1);
    ASSERT_FALSE(h.run_events.empty());
    // The last event is the exit, and it carries the code given to exit().
    EXPECT_EQ(h.run_events.back().code, 7);
    EXPECT_TRUE(app.window_labels().empty());
    EXPECT_EQ(h.driver.exit_code(), 7);
}

TEST(RunEvents, WithoutExitOnLastWindowTheAppKeepsRunning) {
    Harness h;
    // Set on the builder before h.start() makes the application from it.
    h.builder.exit_on_last_window_closed(false);
    h.start();
    h.window("main");
    h.driver.close_window("main");
    EXPECT_FALSE(h.driver.exited());
    EXPECT_EQ(h.count(RunEventKind::exit), 0);
}

TEST(RunEvents, ExitFromAWorkerIsCarriedOutOnTheMainThread) {
    Harness h;
    App& app = h.start();
    // The worker keeps its own copy of the handle. The join ensures that the exit was asked for
    // before the next line looks.
    std::thread([app] { app.exit(4); }).join();
    EXPECT_FALSE(h.driver.exited()) << "nothing happens before the main thread runs it";
    // Pumping lets the main thread take up the posted exit.
    EXPECT_TRUE(h.driver.pump_until([&] { return h.driver.exited(); }));
    EXPECT_EQ(h.driver.exit_code(), 4);
}

TEST(RunEvents, RestartExitsAndAsksForANewProcess) {
    Harness h;
    App& app = h.start();
    app.restart();
    // A restart is an ordinary exit with code 0 plus a flag asking for the new process; no process
    // is started by the headless driver here.
    EXPECT_TRUE(h.driver.exited());
    EXPECT_TRUE(h.driver.restart_requested());
    EXPECT_EQ(h.driver.exit_code(), 0);
}

TEST(RunLoop, RunReturnsTheExitCodeWhenAWorkerEndsTheApplication) {
    headless::Driver driver;
    std::vector<RunEventKind> events;
    auto app = Builder()
                   .setup([](App& app) -> std::expected<void, std::string> {
                       // The worker may ask for the exit before the loop has begun. The request
                       // must be kept until then, and the ready event must still come first.
                       app.runtime().spawn_blocking([app] { app.exit(9); });
                       return {};
                   })
                   .build(testing::test_config(), driver.engine());
    ASSERT_TRUE(app.has_value());
    // run() returns the code given to exit(), here 9, after the exit event has been delivered.
    EXPECT_EQ(app->run([&](const App&, const RunEvent& e) { events.push_back(e.kind); }), 9);
    EXPECT_EQ(events, (std::vector<RunEventKind>{RunEventKind::ready, RunEventKind::exit_requested, RunEventKind::exit}));
}

// A kill, the session's end or a terminal's Ctrl+C while the loop runs ends
// the application through its exit, as Quit does; once the loop has ended the
// signal has its former action again.
TEST(RunLoop, ASignalThatAsksToEndRunsTheExitAsQuitDoes) {
    for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sigabbrev_np(signal_number));
        struct sigaction before {};
        // With no new action given, sigaction only reads the current one, which is compared again
        // once the loop has ended.
        ASSERT_EQ(::sigaction(signal_number, nullptr, &before), 0);
        headless::Driver driver;
        std::vector<RunEventKind> events;
        auto app = Builder().build(testing::test_config(), driver.engine());
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(app->run([&](const App&, const RunEvent& e) {
            events.push_back(e.kind);
            // Sent from the ready event, so the loop is already running and has taken over the
            // signal. At its default action the signal would end the test process.
            if (e.kind == RunEventKind::ready) ::kill(::getpid(), signal_number);
        }),
                  0);
        EXPECT_EQ(events,
                  (std::vector<RunEventKind>{RunEventKind::ready, RunEventKind::exit_requested, RunEventKind::exit}));
        struct sigaction after {};
        ASSERT_EQ(::sigaction(signal_number, nullptr, &after), 0);
        // The former handler is back, so a signal after the loop acts as it did before and the
        // next round starts from the same state.
        EXPECT_EQ(after.sa_handler, before.sa_handler);
    }
}

TEST(MainThread, PostedWorkRunsInOrderOnTheMainThread) {
    Harness h;
    App& app = h.start();
    std::vector<int> seen;
    std::atomic<bool> all_on_main{true};
    std::thread([&] {
        EXPECT_FALSE(app.is_main_thread());
        // The number is captured by value because the loop has ended long before the work runs.
        // The list needs no lock: the worker never touches it, the posted work does so on the main
        // thread.
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(app.run_on_main_thread([&, i] {
                              all_on_main = all_on_main && app.is_main_thread();
                              seen.push_back(i);
                          }).has_value());
    }).join();
    // The worker has finished and five pieces of work are waiting, but none runs until the main
    // thread pumps.
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(h.driver.pump_until([&] { return seen.size() == 5; }));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(all_on_main);
}

TEST(MainThread, InvokeOnMainThreadReturnsTheResultToTheWorker) {
    Harness h;
    App& app = h.start();
    auto task = app.runtime().spawn_blocking([app] {
        // Windows are made on the main thread; a worker asks for it and waits.
        return app.invoke_on_main_thread([&] { return app.create_window({.label = "versions", .url = "versions.html"}).has_value(); });
    });
    // The main thread has to pump here: the worker waits for it, so joining the task straight away
    // would leave each waiting for the other.
    ASSERT_TRUE(h.driver.pump_until([&] { return task.is_finished(); }));
    auto r = task.join();
    // Three results lie inside each other: whether the task ran, whether the main thread carried
    // out the call, and whether the window was made.
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(**r);
    EXPECT_TRUE(h.driver.window("versions").has_value());
}

TEST(MainThread, InvokeOnMainThreadFailsOnceTheLoopHasEnded) {
    Harness h;
    App& app = h.start();
    app.exit(0);
    // Starts out holding the value 0, so finding an error afterwards shows that the worker's call
    // returned and stored one instead of waiting for a loop that no longer runs.
    std::expected<int, std::string> r;
    std::thread([&] { r = app.invoke_on_main_thread([] { return 1; }); }).join();
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(app.run_on_main_thread([] {}).has_value());
}

// A window keeps its hooks, so a hook that held the application strongly
// would keep it alive forever; a WeakApp reaches it only while it lives.
TEST(WeakApp, ReachesTheApplicationOnlyWhileItLives) {
    // Shared between the test and the window's hook, and it outlives the block below, so the weak
    // handle can be asked again after the application is gone.
    auto held = std::make_shared<std::optional<WeakApp>>();
    {
        Harness h;
        App& app = h.start();
        held->emplace(app);
        // The hook captures the shared holder, not the application, so the window keeps no strong
        // handle to what owns it.
        h.window("main", {.on_page_load = [held](const Window&, PageLoadKind, const std::string&) {
                              EXPECT_TRUE((*held)->lock().has_value());
                          }});
        h.driver.finish_load("main");
        // A strong handle, but local to the block: it is gone before the check that the
        // application has ended.
        auto again = (*held)->lock();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->window_labels(), std::vector<std::string>{"main"}) << "the same application";
    }
    EXPECT_FALSE((*held)->lock().has_value()) << "the application outlived its last handle";
    // A weak handle never given an application locks to nothing, just as one whose application has
    // ended.
    EXPECT_FALSE(WeakApp().lock().has_value());
}

TEST(Driver, StartsOnlyTheApplicationBuiltOnItsEngine) {
    headless::Driver mine, other;
    auto app = Builder().build(testing::test_config(), other.engine());
    ASSERT_TRUE(app.has_value());
    // The application was built on the other driver's engine. The refused start leaves it
    // untouched, so its own driver can still start it.
    EXPECT_THROW(mine.start(*app), std::logic_error);
    other.start(*app);
    EXPECT_FALSE(other.exited());
}

// Nothing answers a page once the application has exited: a call still
// waiting then (or made after it) ends unanswered with the exit, whatever
// asked for it, not when its own timeout runs out.
TEST(Driver, ACallWaitingAtTheExitEndsUnansweredWithIt) {
    // Says when the exit comes relative to the call: asked by a worker or by a signal once the
    // command has arrived, or already over when the call is made.
    enum class Exit { from_a_worker, quit_signal, before_the_call };
    const std::pair<const char*, Exit> cases[] = {
        {"an exit asked from a worker while the call waits", Exit::from_a_worker},
        {"a signal that asks to end while the call waits", Exit::quit_signal},
        {"an exit before the call is made", Exit::before_the_call},
    };
    // Long enough that a call ended by the exit cannot be mistaken for one that ran out of time.
    constexpr auto call_timeout = 20s;
    for (const auto& [name, exit] : cases) {
        SCOPED_TRACE(name);
        Harness h;
        // The command is never answered while the test runs: its responder is held.
        std::optional<Responder> held;
        // Returning true says the command is taken, and keeping its responder leaves it
        // unanswered. The two exits asked from here therefore come while the call is waiting.
        h.builder.on_command([&held, exit](const App& app, Invocation& call) {
            held.emplace(std::move(call.responder));
            if (exit == Exit::from_a_worker) app.runtime().spawn_blocking([app] { app.exit(0); });
            if (exit == Exit::quit_signal) ::kill(::getpid(), SIGTERM);
            return true;
        });
        App& app = h.start();
        h.window("main");
        // This test starts the application without run(), so the driver is told to watch for the
        // signals; SIGTERM at its default action would end the test process.
        h.driver.watch_quit_signals();
        if (exit == Exit::before_the_call) app.exit(0);
        const auto asked = std::chrono::steady_clock::now();
        // No reply arrives, so the call ends with nullopt. The time check beside it tells that
        // apart from a timeout, which would look the same.
        const auto reply = h.driver.call({"main"}, "hold", std::string("{}"), call_timeout);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, call_timeout) << "the call waited out its timeout";
        EXPECT_TRUE(h.driver.exited());
        EXPECT_EQ(reply, std::nullopt);
    }
}

// After the exit nothing is posted and no signal is left to answer, so the
// engine's own wait has nothing to wake it: a wait for anything else than a
// call (a state the exit will never bring) wakes only at its steps until its
// bound, whenever the exit came, and never turns into a spin.
TEST(Driver, AWaitAfterTheExitWakesOnlyAtItsStepsUntilItsBound) {
    // The same three ways to exit, here against a wait whose condition never comes true.
    enum class Exit { from_a_worker, quit_signal, before_the_wait };
    const std::pair<const char*, Exit> cases[] = {
        {"an exit asked from a worker while the wait runs", Exit::from_a_worker},
        {"a signal that asks to end while the wait runs", Exit::quit_signal},
        {"an exit before the wait", Exit::before_the_wait},
    };
    // Kept short because each of the three cases waits it out in full.
    constexpr auto bound = 300ms;
    // Far more than a wait that wakes at its steps looks, far fewer than a spin.
    constexpr int most_looks = std::chrono::milliseconds(bound).count();
    for (const auto& [name, exit] : cases) {
        SCOPED_TRACE(name);
        Harness h;
        App& app = h.start();
        h.driver.watch_quit_signals();
        if (exit == Exit::from_a_worker) app.runtime().spawn_blocking([app] { app.exit(0); });
        // Sent before the wait begins; watch_quit_signals has been called first, so the signal is
        // kept for the driver instead of ending the test process.
        if (exit == Exit::quit_signal) ::kill(::getpid(), SIGTERM);
        if (exit == Exit::before_the_wait) app.exit(0);
        int looks = 0;
        // The condition counts how often it is looked at and never holds, so the wait can end only
        // at its bound and return false.
        EXPECT_FALSE(h.driver.pump_until(
            [&] {
                ++looks;
                return false;
            },
            bound));
        EXPECT_TRUE(h.driver.exited());
        // The limit is 300 looks in 300 ms, one per millisecond on average. A wait that looked
        // once in 10 ms would make about 30, and a spin goes far beyond the limit.
        EXPECT_LE(looks, most_looks) << "the wait after the exit spun";
    }
}

}  // namespace
}  // namespace qm::framework
