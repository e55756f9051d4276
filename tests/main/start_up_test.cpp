// The assembled application on the headless engine: its managed states, its
// first window, the app origin, and the exit handling.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "bring_up/local_home.h"
#include "bundle/app_origin.h"
#include "bundle/embedded_bundle.h"
#include "connector/connector_manager.h"
#include "connector/keyring_fixture.h"
#include "connector/secret_service_store.h"
#include "framework/headless/driver.h"
#include "home_fixture.h"
#include "main/app_main.h"
#include "bring_up/local_home.h"
#include "bring_up/connection_gate.h"
#include "live/live_address.h"
#include "main/configuration.h"
#include "net/https_client.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "reach/tailnet_reach.h"
#include "shell/shell_state.h"
#include "stable_update/update_gate.h"

namespace qm::main {
namespace {

using framework::App;
using framework::RunEvent;
using framework::RunEventKind;

// Started on a local home whose bring-up has nothing to start, so that the
// main window stays on the starting page.
struct Started {
    // First, so that it outlives the home, whose end runs the exit handling.
    std::vector<RunEventKind> events;
    // The reference below binds to home.driver, so the home must be declared before it: members
    // are built in declaration order. Destruction runs the other way, so app ends before the home
    // that built it.
    testing::Home home;
    framework::headless::Driver& driver;
    // Left empty at first, because home.build() must wait until the constructor body has laid out
    // the runtime and the local home.
    std::optional<App> app;

    // The handler records each event before passing it to on_run_event, so count() already
    // includes an event while it is being handled. The lambda captures this, so a Started must
    // stay where it was constructed.
    explicit Started(std::string identifier = std::string(dev_identifier), bool nsis = false)
        : home(testing::HomeOptions{identifier, nsis}), driver(home.driver) {
        home.mark_runtime_present();
        home.make_local_home();
        app.emplace(home.build());
        driver.start(*app, [this](const App& a, const RunEvent& e) {
            events.push_back(e.kind);
            on_run_event(a, e);
        });
    }
    int count(RunEventKind kind) const { return static_cast<int>(std::count(events.begin(), events.end(), kind)); }
};

// Compares the full list of names, so a state that is added, dropped or registered in another
// order fails here.
TEST(ManagedStates, UpdateGateOnlyInAnUpdateCapableBuildAndFirst) {
    // The program's states in their order, then those through which lower
    // rooms let higher ones act.
    const std::vector<std::string> always = {"qm::backend::Backend",           "qm::bring_up::ConnectionGate",
                                             "qm::live::LiveAddress",          "qm::shell::ShellState",
                                             "qm::connector::ConnectorManager", "qm::backend::BackendTiming",
                                             "qm::bring_up::BackendEvents",    "qm::bring_up::LocalHome",
                                             "qm::bring_up::HomeNotices",      "qm::work::ChildWork",
                                             "qm::reach::TailnetReach"};
    // The gate goes to the front and UpdateStarter to the end: the 11 names above become 13, with
    // the shared ones in unchanged order.
    std::vector<std::string> with_gate = always;
    with_gate.insert(with_gate.begin(), "qm::stable_update::UpdateGate");
    with_gate.push_back("qm::live::UpdateStarter");
    struct Case {
        std::string identifier;
        bool nsis;
        // Points at one of the two lists above, not at a copy: the last check in the loop compares
        // this pointer with &with_gate to know whether a gate is expected.
        const std::vector<std::string>* states;
    };
    // Both conditions are needed: the public identifier without nsis and the dev identifier with
    // it each give the plain list. The last three have nsis set but add a suffix, a capital or a
    // trailing space, so a prefix match or a case-blind one would fail.
    const Case cases[] = {
        {std::string(public_identifier), true, &with_gate},
        {std::string(public_identifier), false, &always},
        {std::string(dev_identifier), true, &always},
        {std::string(dev_identifier), false, &always},
        {"com.pelda.quillmar.beta", true, &always},
        {"com.pelda.Quillmar", true, &always},
        {"com.pelda.quillmar ", true, &always},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier + (c.nsis ? " nsis" : " other"));
        Started started(c.identifier, c.nsis);
        EXPECT_EQ(started.app->managed_state_names(), *c.states);
        // Asks by type as well as by name; try_state gives null where the state is not managed.
        EXPECT_EQ(started.app->try_state<stable_update::UpdateGate>() != nullptr, c.states == &with_gate);
    }
}

// The clock and the route to TLS stand-ins come only from whoever builds the
// application, and reach the rooms through it; the executables give neither,
// so the program keeps real time and trusts only the system's roots.
TEST(TestSeams, TheApplicationHasOnlyTheClockAndTransportItWasBuiltWith) {
    auto fake = std::make_shared<platform::FakeClock>();
    // The certificate path need not exist: this test makes no request and merely compares the
    // transport with what the application hands back.
    const net::TestTransport routed{"/nowhere/ca.pem", {{"releases.pelda.example", 443, 4433}}};
    struct Case {
        const char* what;
        std::shared_ptr<platform::Clock> clock;
        net::TestTransport transport;
        // The clock expected in the application. Building with a null clock must give the system
        // clock, not null.
        platform::Clock* app_clock;
    };
    const Case cases[] = {
        {"as the executables build it", nullptr, {}, &platform::system_clock()},
        {"as a test or the headless driver builds it", fake, routed, fake.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Home home(testing::HomeOptions{.clock = c.clock, .https_test_transport = c.transport});
        // Built but never started, so the clock and the transport must already be in place before
        // driver.start.
        const App& app = home.build();
        // Addresses are compared, because two separate clocks could still agree on the time.
        EXPECT_EQ(&app.clock(), c.app_clock);
        EXPECT_EQ(app.https_test_transport(), c.transport);
        EXPECT_EQ(&app.state<reach::TailnetReach>().access().runs_clock(), c.app_clock) << "the Tailscale runs' limits";
    }
}

// Uses the public identifier with nsis, the one combination that manages an UpdateGate. Started
// has already run driver.start, so these values hold after a start with nothing to bring up, not
// just after construction.
TEST(ManagedStates, StartEmpty) {
    Started started(std::string(public_identifier), true);
    const App& app = *started.app;

    auto& gate = app.state<stable_update::UpdateGate>();
    EXPECT_FALSE(gate.busy->load());
    EXPECT_EQ(*gate.stopped_services.lock(), stable_update::services_not_recorded);
    // Pins the number itself; the check above would still pass if the constant changed.
    EXPECT_EQ(stable_update::services_not_recorded, 255);

    auto& backend = app.state<backend::Backend>();
    EXPECT_FALSE(backend.child.lock()->has_value());
    EXPECT_FALSE(backend.launch.lock()->has_value());
    EXPECT_FALSE(app.state<bring_up::ConnectionGate>().gate.is_poisoned());

    // Having no address yet is an empty string and port 0, not an empty optional.
    EXPECT_EQ(live_address_url(app.state<live::LiveAddress>()), "");
    EXPECT_EQ(live_address_port(app.state<live::LiveAddress>()), 0);

    auto& shell = app.state<shell::ShellState>();
    EXPECT_EQ(bring_up::home_phase(app), bring_up::HomePhase::off);
    EXPECT_FALSE(shell.welcome_mode.lock()->has_value());
    EXPECT_FALSE(shell.pending_link.lock()->has_value());
    EXPECT_FALSE(shell.pending_pair_link.lock()->has_value());
    // Pointers let the loop read the flags in place, since an atomic cannot be copied into a list.
    for (const auto* flag : {&shell.setup_running, &shell.cancel_setup, &shell.reach_running, &shell.stop_reach})
        EXPECT_FALSE(flag->load());

    auto& connectors = app.state<connector::ConnectorManager>();
    EXPECT_FALSE(connectors.exiting.load());
    // Held to the end of the test, so the fields are read under one lock. It is declared after
    // started and so released first, which matters because the exit handling takes this lock too.
    auto state = connectors.state.lock();
    EXPECT_FALSE(state.poisoned());
    EXPECT_FALSE(state->configuration.has_value());
    EXPECT_FALSE(state->auto_pairing.has_value());
    EXPECT_TRUE(state->previews.empty());
    EXPECT_TRUE(state->connectors.empty());
    EXPECT_EQ(state->start_counter, 0u);
}

// The assembled application keeps keychain credentials in the desktop's
// keyring, under its own identifier, where any later run finds them.
TEST(ManagedStates, KeychainCredentialsGoToTheDesktopKeyring) {
    testing::Home home(testing::HomeOptions{std::string(dev_identifier), false});
    connector::testing::PrivateKeyring keyring;  // ends before the home
    keyring.start_keyring(true);
    const App& app = home.build();
    const std::string key = std::string(32, 'a') + ":" + std::string(32, 'b');
    const std::string credential = "qct_" + std::string(40, 'k');
    auto& store = *app.state<connector::ConnectorManager>().secret_store;
    ASSERT_TRUE(store.store(key, credential).has_value());
    // Reads through a second store made with the same identifier, so the credential must have
    // reached the keyring and not just the first store's memory.
    EXPECT_EQ(connector::SecretServiceStore(std::string(dev_identifier)).load(key).value(), credential);
    ASSERT_TRUE(store.remove(key).has_value());
    // After removal, a load is an error with this exact text, not an empty credential.
    EXPECT_EQ(store.load(key).error(), "无法读取电脑凭据");
}

TEST(FirstWindow, TheMainWindowShowsTheStartingPage) {
    Started started;
    EXPECT_EQ(started.count(RunEventKind::ready), 1);
    auto main = started.driver.window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(started.driver.window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(main->url, "app://localhost/starting.html");
    EXPECT_EQ(main->title, "Quillmar");
    EXPECT_EQ(main->width, 1440);
    EXPECT_EQ(main->height, 960);
    EXPECT_EQ(main->min_width, 900);
    EXPECT_EQ(main->min_height, 600);
    EXPECT_TRUE(main->visible);
}

// The driver reports whether each navigation was allowed, and an allowed one also changes the
// window's address.
TEST(FirstWindow, StaysOnTheAppOriginAndOpensNoOtherWindow) {
    Started started;
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/", false},
        {"http://127.0.0.1:4100/", false},
        {"http://app.localhost:8080/starting.html", true},
        {"file:///etc/passwd", false},
        {"app://localhost/model-settings.html", true},
        {"about:blank", true},
        {"app://localhost/starting.html?x=1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(started.driver.navigate("main", c.url), c.allowed) << c.url;
    EXPECT_EQ(started.driver.window("main")->url, "app://localhost/starting.html?x=1");

    started.driver.request_new_window("main", "https://example.com/");
    // Lets queued work run first, so that a window opened late would be seen by the checks below.
    started.driver.pump();
    EXPECT_EQ(started.driver.window_labels(), std::vector<std::string>{"main"});
    // The refused address is not handed to an outside program either.
    EXPECT_TRUE(started.driver.opener_calls().empty());
}

// Compares what the driver fetches with a direct call of answer_app_request, so the way through
// the application may not change status, headers or body. The missing page must take the same
// path.
TEST(AppOrigin, AnsweredFromTheBundleUnderTheConfiguredPolicy) {
    Started started;
    for (const char* url : {"app://localhost/starting.html", "app://localhost/starting.css", "app://localhost/nope.html"}) {
        SCOPED_TRACE(url);
        const auto got = started.driver.fetch_app(url);
        const auto expected = bundle::answer_app_request(bundle::embedded_bundle(), security_policy, url);
        EXPECT_EQ(got.status, expected.status);
        EXPECT_EQ(got.headers, expected.headers);
        EXPECT_EQ(std::string(got.body.begin(), got.body.end()), expected.body);
    }
    // The comparison above would also pass if both sides gave the same error; this pins a real
    // page that names its stylesheet.
    const auto page = started.driver.fetch_app("app://localhost/starting.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(std::string(page.body.begin(), page.body.end()).find("starting.css"), std::string::npos);
}

// Proves the order by blocking the exit halfway: a second thread holds the connectors' lock and
// looks at a real backend process while the exit waits.
TEST(Exit, ConnectorsStopBeforeTheBackend) {
    Started started;
    const App& app = *started.app;
    auto& connectors = app.state<connector::ConnectorManager>();
    {
        // The inner scope releases the lock before the holder thread below needs it.
        auto state = connectors.state.lock();
        state->connectors["a1"] = connector::ConnectorEntry{
            .child = nullptr, .status = connector::ConnectorStatus::online, .start_number = 3};
        state->connectors["b2"] = connector::ConnectorEntry{
            .child = nullptr, .status = connector::ConnectorStatus::replaced, .start_number = 4};
    }
    auto& backend = app.state<backend::Backend>();
    // Sleeps far longer than the test should take, so if the process is gone at the end, the exit
    // handling ended it.
    platform::Command sleeper("/bin/sleep");
    sleeper.arg("60").stdin_to(platform::Stdio::null());
    auto child = platform::spawn(sleeper);
    ASSERT_TRUE(child) << child.error();
    // Kept apart because the child is moved into the backend state next, and the pid is needed
    // again after that state is emptied.
    const pid_t pid = child->id();
    *backend.child.lock() = std::move(*child);
    backend::LaunchTicket launch;
    launch.pid = static_cast<std::uint32_t>(pid);
    launch.port = 4100;
    *backend.launch.lock() = launch;

    // Hold the connectors' state lock: the exit waits in stop_all_connectors,
    // which has set the exiting flag first; the backend child must still run then.
    std::atomic<bool> held{false};
    std::atomic<bool> backend_ran_while_connectors_stopped{false};
    // Takes the lock, announces it through held, then spins until the exit sets exiting. The exit
    // cannot get past the lock at that point, so a child without an exit status here was not
    // stopped ahead of the connectors.
    std::thread holder([&] {
        auto guard = connectors.state.lock();
        held = true;
        while (!connectors.exiting.load()) std::this_thread::yield();
        auto running = backend.child.lock();
        backend_ran_while_connectors_stopped = running->has_value() && !(*running)->try_wait().value_or(std::nullopt);
    });
    while (!held.load()) std::this_thread::yield();
    // Must come after held is true. If the exit took the lock first, the holder could find the
    // backend already stopped and the test would fail.
    app.exit(0);
    holder.join();

    EXPECT_TRUE(backend_ran_while_connectors_stopped.load());
    EXPECT_EQ(started.count(RunEventKind::exit), 1);
    EXPECT_EQ(started.driver.exit_code(), 0);
    EXPECT_TRUE(connectors.exiting.load());
    {
        auto state = connectors.state.lock();
        // An online connector becomes disconnected, while a replaced one keeps its status; the
        // start numbers 3 and 4 both return to 0.
        EXPECT_EQ(state->connectors["a1"].status, connector::ConnectorStatus::disconnected);
        EXPECT_EQ(state->connectors["a1"].start_number, 0u);
        EXPECT_EQ(state->connectors["b2"].status, connector::ConnectorStatus::replaced);
        EXPECT_EQ(state->connectors["b2"].start_number, 0u);
    }
    EXPECT_FALSE(backend.child.lock()->has_value());
    EXPECT_FALSE(backend.launch.lock()->has_value());
    // Signal 0 sends nothing and merely asks whether the pid exists. An ended child that nobody
    // waited for would still answer, so a failure means it was also reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the backend child is gone";

    app.exit(3);  // a second exit does nothing
    EXPECT_EQ(started.count(RunEventKind::exit), 1);
    // The first code stands, although the second call asked for 3.
    EXPECT_EQ(started.driver.exit_code(), 0);
}

// No call to exit here: closing the window must by itself lead to the same exit handling, with
// code 0.
TEST(Exit, ClosingTheLastWindowEndsTheApplicationOnce) {
    Started started;
    started.driver.close_window("main");
    started.driver.pump();
    EXPECT_TRUE(started.driver.exited());
    EXPECT_EQ(started.driver.exit_code(), 0);
    EXPECT_EQ(started.count(RunEventKind::exit), 1);
    EXPECT_TRUE(started.app->state<connector::ConnectorManager>().exiting.load());
}

TEST(Exit, APoisonedConnectorStateStillSetsExitingAndTheBackendStops) {
    Started started;
    const App& app = *started.app;
    auto& connectors = app.state<connector::ConnectorManager>();
    // The exception unwinds through the guard while the lock is held, which poisons it. The entry
    // was added before the throw, so it is still there to be checked after the exit.
    try {
        auto state = connectors.state.lock();
        state->connectors["a1"] = connector::ConnectorEntry{
            .child = nullptr, .status = connector::ConnectorStatus::online, .start_number = 1};
        throw std::runtime_error("a connector operation failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(connectors.state.is_poisoned());
    platform::Command sleeper("/bin/sleep");
    sleeper.arg("60").stdin_to(platform::Stdio::null());
    auto child = platform::spawn(sleeper);
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child->id();
    *app.state<backend::Backend>().child.lock() = std::move(*child);

    app.exit(0);
    // The flag is set without needing the state behind the lock, so it holds even though a1 stays
    // online.
    EXPECT_TRUE(connectors.exiting.load());
    EXPECT_EQ(connectors.state.lock()->connectors["a1"].status, connector::ConnectorStatus::online)
        << "nothing is stopped under a poisoned lock";
    EXPECT_FALSE(app.state<backend::Backend>().child.lock()->has_value());
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace qm::main
