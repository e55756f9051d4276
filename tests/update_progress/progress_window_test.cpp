// The update progress window: how it is built, what it pushes into the page
// and when, and how its life follows the update flow's reference.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/headless/driver.h"
#include "platform/clock.h"
#include "platform/poison.h"
#include "update_progress/progress_window.h"

namespace qm::update_progress {
namespace {

using namespace std::chrono_literals;

// Builds the whole script text a push must produce: the JSON is assigned to a window property
// first and the event is dispatched after it, so a listener that runs on the event already reads
// the new value. Tests compare the full string, so a change in key order or spacing shows up as a
// failure.
std::string script(const std::string& json) {
    return "window.__quillmarUpdateProgress=" + json + ";window.dispatchEvent(new Event('quillmar-update-progress'));";
}

framework::AppConfig config() {
    framework::AppConfig c;
    c.product_name = "Quillmar";
    c.version = "0.3.20";
    c.identifier = "com.pelda.quillmar";
    c.app_folder = "com.pelda.quillmar/desktop-home";
    return c;
}

// An application with a main window (so that the progress window is never
// its last one) and a clock that moves only when told to.
class ProgressWindowTest : public ::testing::Test {
protected:
    // A fatal assertion here ends SetUp and makes gtest skip the test body, so the tests can
    // dereference app without checking it. The driver is started before the main window is
    // requested.
    void SetUp() override {
        framework::Builder builder;
        // The app gets the same clock object that the fixture advances, so the tests decide how
        // much time lies between two pushes.
        builder.clock(app_clock);
        auto built = builder.build(config(), driver.engine());
        ASSERT_TRUE(built.has_value()) << built.error();
        app.emplace(*built);
        driver.start(*app);
        ASSERT_TRUE(app->create_window({.label = "main", .url = "starting.html"}).has_value());
    }

    // Opens a progress window and runs the main thread until it is built.
    std::shared_ptr<ProgressWindowState> open(const std::string& version = "0.3.21") {
        // The check is an EXPECT because the ASSERT macros need a function returning void. After a
        // failed wait the state is still returned, and the caller's own window lookups then fail.
        auto state = open_update_progress(*app, version);
        EXPECT_TRUE(driver.pump_until([&] { return driver.window(state->label()).has_value(); }))
            << "the window was never built";
        return state;
    }
    // Holds the scripts evaluated in the window so far, in order; the initial snapshot is not
    // among them, since it travels in init_scripts. A missing window also gives an empty list, so
    // an empty result alone does not show that a window exists.
    std::vector<std::string> pushed(const ProgressWindowState& state) const {
        auto w = driver.window(state.label());
        return w ? w->evaluated : std::vector<std::string>{};
    }
    // Returning by value copies the snapshot before the temporary from lock() is destroyed, so
    // nothing refers into the fields afterwards.
    UpdateProgress snapshot(ProgressWindowState& state) { return state.fields().lock()->snapshot; }
    // Takes the label rather than the state, because the callers have already given up their state
    // by the time they ask.
    bool gone(const std::string& label) {
        return driver.pump_until([&] { return !driver.window(label).has_value(); }, 5s);
    }

    // Declaration order matters here. app_clock must be initialised before the reference below
    // binds to it, and members are destroyed in reverse, so the app goes before the driver whose
    // engine it was built on.
    std::shared_ptr<platform::FakeClock> app_clock = std::make_shared<platform::FakeClock>();
    platform::FakeClock& clock = *app_clock;
    framework::headless::Driver driver;
    std::optional<framework::App> app;
};

TEST_F(ProgressWindowTest, OpensHiddenAndNotClosableWithThePageAndTheFirstSnapshotBeforeItsScripts) {
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first->label().starts_with("update-progress-"));
    // The prefix "update-progress-" is 16 characters long, so substr(16) leaves the counter; the
    // ASSERT above keeps stoull away from other text. The second label is compared with n + 1 and
    // not with a fixed number, because windows opened earlier in the same process may have moved
    // the counter.
    const auto n = std::stoull(first->label().substr(16));
    EXPECT_EQ(second->label(), "update-progress-" + std::to_string(n + 1)) << "one counter, one step per window";

    auto w = driver.window(first->label());
    EXPECT_EQ(w->url, "app://localhost/update-progress.html");
    EXPECT_EQ(w->title, "Quillmar 更新");
    EXPECT_EQ(std::pair(w->width, w->height), std::pair(480.0, 282.0));
    EXPECT_EQ(w->min_width, 350);
    EXPECT_EQ(w->min_height, 245);
    EXPECT_TRUE(w->centered);
    EXPECT_FALSE(w->visible) << "shown only once the page has loaded";
    EXPECT_FALSE(w->closable);
    // The first snapshot goes in as an init script, which lets the page find its data when its own
    // scripts start. That is why nothing has been evaluated yet.
    EXPECT_EQ(w->init_scripts,
              std::vector<std::string>{script(R"({"version":"0.3.21","phase":"downloading","received":0,"total":null})")});
    EXPECT_TRUE(w->evaluated.empty());

    driver.close_window(first->label());
    EXPECT_TRUE(driver.window(first->label()).has_value()) << "the user cannot close it";
}

TEST_F(ProgressWindowTest, TheScriptCarriesTheSnapshotAsCompactJson) {
    using P = UpdatePhase;
    // The third case uses the largest 64-bit value to show that counts are written as full
    // integers, without rounding or an exponent. The restarting case shows that a total of 0 is
    // printed as 0 and not as null: treating 0 as no total is the work of push_progress, not of
    // the script builder.
    const std::pair<UpdateProgress, std::string> cases[] = {
        {{"0.3.21", P::downloading, 0, std::nullopt}, R"({"version":"0.3.21","phase":"downloading","received":0,"total":null})"},
        {{"0.3.21", P::downloading, 1500, 2'000'000}, R"({"version":"0.3.21","phase":"downloading","received":1500,"total":2000000})"},
        {{"0.3.21", P::verifying, 18446744073709551615u, 18446744073709551615u},
         R"({"version":"0.3.21","phase":"verifying","received":18446744073709551615,"total":18446744073709551615})"},
        {{"1.0.0-rc.1", P::installing, 7, std::nullopt}, R"({"version":"1.0.0-rc.1","phase":"installing","received":7,"total":null})"},
        {{"0.4.0", P::restarting, 0, 0}, R"({"version":"0.4.0","phase":"restarting","received":0,"total":0})"},
        // Whatever a version holds stays inside its JSON string.
        {{"x\");alert(1);//\n", P::downloading, 0, std::nullopt},
         R"({"version":"x\");alert(1);//\n","phase":"downloading","received":0,"total":null})"},
    };
    for (const auto& [snapshot, json] : cases) EXPECT_EQ(progress_script(snapshot), script(json)) << json;
}

TEST_F(ProgressWindowTest, TicksKeepTheLargestCountAndOnlyATotalThatCovers) {
    // One call to push_progress and the snapshot expected right after it. When has_total is false,
    // total must be ignored, which the tick {20, false, 99} checks by passing a number that must
    // not appear.
    struct Tick {
        std::uint64_t received;
        bool has_total;
        std::uint64_t total;
        std::uint64_t want_received;
        std::optional<std::uint64_t> want_total;
    };
    // A total is dropped when the count is strictly greater. With 100 known, a tick of 150 without
    // a total leaves none, 160 does not bring the old one back, and 170 with 500 sets 500. At 100
    // of 100 the total stays.
    const std::vector<std::pair<const char*, std::vector<Tick>>> cases = {
        {"no total given stays absent", {{10, false, 0, 10, std::nullopt}, {20, false, 99, 20, std::nullopt}}},
        {"a total of 0 is none", {{10, true, 0, 10, std::nullopt}}},
        {"a total is kept when a later tick gives none or 0",
         {{10, true, 100, 10, 100}, {20, false, 0, 20, 100}, {30, true, 0, 30, 100}}},
        {"the count never goes down", {{50, true, 100, 50, 100}, {40, true, 100, 50, 100}}},
        {"a total the count has passed becomes none and stays none",
         {{10, true, 100, 10, 100}, {150, false, 0, 150, std::nullopt}, {160, false, 0, 160, std::nullopt},
          {170, true, 500, 170, 500}}},
        {"a total below the count is dropped at once", {{10, true, 5, 10, std::nullopt}}},
        {"a total equal to the count stays", {{100, true, 100, 100, 100}}},
    };
    for (const auto& [name, ticks] : cases) {
        // Each case starts from a fresh state, while the ticks inside a case build on one another.
        // No window exists under this label; push_progress still updates the snapshot, which is
        // all that is read here.
        ProgressWindowState state(*app, "update-progress-test", {"0.3.21", UpdatePhase::downloading, 0, std::nullopt});
        for (const auto& t : ticks) {
            push_progress(state, t.received, t.has_total, t.total);
            const auto now = snapshot(state);
            EXPECT_EQ(now.received, t.want_received) << name;
            EXPECT_EQ(now.total, t.want_total) << name << " after " << t.received;
        }
    }
}

TEST_F(ProgressWindowTest, TicksWaitForTheLoadedPageAndReachItAtMostEveryHundredMilliseconds) {
    auto state = open();
    push_progress(*state, 100, true, 1000);
    // Half a second is well beyond the 100 ms spacing, so the silence checked below can come only
    // from the page not having loaded.
    clock.advance(500ms);
    push_progress(*state, 200, true, 1000);
    driver.pump();
    EXPECT_TRUE(pushed(*state).empty()) << "nothing is sent before the page has loaded";

    driver.finish_load(state->label());
    EXPECT_TRUE(driver.window(state->label())->visible);
    ASSERT_EQ(pushed(*state),
              std::vector<std::string>{script(R"({"version":"0.3.21","phase":"downloading","received":200,"total":1000})")})
        << "the finished load sends the latest snapshot";

    // The clock has not moved since the load sent 200, yet this tick is expected to go out: the
    // push made by a finished load does not start the 100 ms spacing. The spacing counts from this
    // tick, so 400 at 50 ms and 450 at 99 ms are held back and 500 at 100 ms is sent.
    push_progress(*state, 300, true, 1000);  // the first tick after loading goes out
    clock.advance(50ms);
    push_progress(*state, 400, true, 1000);  // 50 ms later: kept, not sent
    clock.advance(49ms);
    push_progress(*state, 450, true, 1000);  // 99 ms after the last push: still not
    clock.advance(1ms);
    // This tick gives no total, and the script still says 1000, because the total from earlier
    // ticks is kept.
    push_progress(*state, 500, false, 0);    // 100 ms: sent, with the latest counts
    driver.pump();
    EXPECT_EQ(pushed(*state), (std::vector<std::string>{
                                  script(R"({"version":"0.3.21","phase":"downloading","received":200,"total":1000})"),
                                  script(R"({"version":"0.3.21","phase":"downloading","received":300,"total":1000})"),
                                  script(R"({"version":"0.3.21","phase":"downloading","received":500,"total":1000})"),
                              }));

    driver.start_load(state->label());  // a reload: pushes wait again
    // A full second rules out the spacing as the reason why 600 is held; it reaches the page when
    // the load finishes.
    clock.advance(1s);
    push_progress(*state, 600, true, 1000);
    driver.pump();
    EXPECT_EQ(pushed(*state).size(), 3u);
    driver.finish_load(state->label());
    EXPECT_EQ(pushed(*state).back(), script(R"({"version":"0.3.21","phase":"downloading","received":600,"total":1000})"));
}

TEST_F(ProgressWindowTest, PhasesMoveOnlyForwardAndArriveAtOnce) {
    auto state = open();
    driver.finish_load(state->label());
    push_progress(*state, 10, true, 20);
    // Only 10 ms after the last tick went out, so verifying arriving at all shows that phase
    // changes are not held to the 100 ms spacing.
    clock.advance(10ms);
    push_progress_phase(*state, UpdatePhase::verifying);
    push_progress_phase(*state, UpdatePhase::verifying);
    push_progress_phase(*state, UpdatePhase::downloading);
    // With the spacing long over, the tick of 20 is ignored because the phase has left
    // downloading. The installing script proves it by still carrying 10.
    clock.advance(1s);
    push_progress(*state, 20, true, 20);
    push_progress_phase(*state, UpdatePhase::installing);
    driver.pump();
    const auto sent = pushed(*state);
    EXPECT_EQ(sent, (std::vector<std::string>{
                        script(R"({"version":"0.3.21","phase":"downloading","received":0,"total":null})"),
                        script(R"({"version":"0.3.21","phase":"downloading","received":10,"total":20})"),
                        script(R"({"version":"0.3.21","phase":"verifying","received":10,"total":20})"),
                        script(R"({"version":"0.3.21","phase":"installing","received":10,"total":20})"),
                    }))
        << "ticks after verifying change nothing; a repeated or earlier phase sends nothing";

    ProgressWindowState unloaded(*app, "update-progress-unloaded", {"0.3.21", UpdatePhase::downloading, 0, std::nullopt});
    push_progress_phase(unloaded, UpdatePhase::verifying);
    EXPECT_EQ(snapshot(unloaded).phase, UpdatePhase::verifying) << "the state moves even while nothing is sent";
}

TEST_F(ProgressWindowTest, OnlyTheProgressPageCountsAsLoadedAndNavigationStaysOnIt) {
    auto state = open();
    // about:blank is an allowed address, so the navigation succeeds, but a load finishing there
    // must neither show the window nor send a snapshot.
    ASSERT_TRUE(driver.navigate(state->label(), "about:blank"));
    driver.finish_load(state->label());
    EXPECT_TRUE(pushed(*state).empty());
    EXPECT_FALSE(driver.window(state->label())->visible);
    EXPECT_FALSE(driver.navigate(state->label(), "https://example.com/"));
    EXPECT_FALSE(driver.navigate(state->label(), "app://localhost/starting.html"));
    EXPECT_TRUE(driver.navigate(state->label(), "app://localhost/update-progress.html"));

    struct Case {
        const char* url;
        bool allowed;
    };
    // The whole address is compared, not just host and path. A bare "?" already counts as a query
    // and is refused, user or password parts are refused, and letter case in the path matters.
    // Port 80 passes because it is the default for http, while port 1 stays part of the address.
    const Case cases[] = {
        {"about:blank", true},
        {"app://localhost/update-progress.html", true},
        {"http://app.localhost/update-progress.html", true},
        {"http://app.localhost:80/update-progress.html", true},  // the default port is no port
        {"app://localhost/update-progress.html?", false},
        {"app://localhost/update-progress.html?v=1", false},
        {"app://localhost/update-progress.html#top", false},
        {"app://localhost:1/update-progress.html", false},
        {"app://user@localhost/update-progress.html", false},
        {"app://:pw@localhost/update-progress.html", false},
        {"app://localhost/Update-Progress.html", false},
        {"app://localhost/update-progress.html/", false},
        {"app://localhost/starting.html", false},
        {"about:blank#x", false},
        {"https://example.com/update-progress.html", false},
    };
    for (const auto& c : cases) EXPECT_EQ(guard_progress_navigation(*net::Url::parse(c.url)), c.allowed) << c.url;
}

TEST_F(ProgressWindowTest, ReleasingTheStateEndsTheWindowWheneverItHappens) {
    // After the window is built: it is destroyed.
    auto built = open();
    // The label is copied out first, since the reset below gives up the state that holds it.
    const std::string built_label = built->label();
    built.reset();
    EXPECT_TRUE(gone(built_label));

    // Before the building task runs: no window is ever made.
    auto early = std::make_shared<ProgressWindowState>(*app, "update-progress-early",
                                                       UpdateProgress{"0.3.21", UpdatePhase::downloading, 0, {}});
    std::weak_ptr<ProgressWindowState> weak = early;
    early.reset();
    // The weak reference has already expired when the build is asked for. Pumping for 50 ms gives
    // a wrongly queued build the chance to show itself.
    show_update_progress_window(*app, "update-progress-early", "", weak);
    driver.pump_for(50ms);
    EXPECT_FALSE(driver.window("update-progress-early").has_value());

    // While it is being built (the builder waits for the main thread): it is
    // destroyed once it exists.
    auto during = std::make_shared<ProgressWindowState>(*app, "update-progress-during",
                                                        UpdateProgress{"0.3.21", UpdatePhase::downloading, 0, {}});
    std::thread builder([this, weak = std::weak_ptr<ProgressWindowState>(during)] {
        show_update_progress_window(*app, "update-progress-during", "", weak);
    });
    std::this_thread::sleep_for(20ms);  // lets the builder reach the main thread's queue
    // The main thread has not pumped since the builder started, so the reference is released
    // before the queued build can run. Should the builder be slower than the sleep, it finds an
    // expired reference instead, and the expectations below hold for that order too.
    during.reset();
    driver.pump_for(100ms);
    // Joining must come after pumping: the builder waits for the main thread, and a main thread
    // blocked in join would never serve it.
    builder.join();
    EXPECT_TRUE(gone("update-progress-during"));
    EXPECT_TRUE(driver.window("main").has_value());
}

TEST_F(ProgressWindowTest, ClosingReturnsOnceTheWindowIsGoneBuiltOrNot) {
    for (const bool built_first : {true, false}) {
        SCOPED_TRACE(built_first ? "after the window was built" : "while its build may still be under way");
        auto state = built_first ? open() : open_update_progress(*app, "0.3.21");
        const std::string label = state->label();
        std::atomic<bool> closed = false;
        bool there_on_return = true;
        // Closing runs on its own thread because it waits until the window is gone, while this
        // thread has to keep pumping to let that happen. there_on_return can be a plain bool: it
        // is written before closed is set and read after the join.
        std::thread closer([&] {
            close_update_progress(std::move(state));
            there_on_return = app->get_window(label).has_value();  // before the main thread can catch up
            closed = true;
        });
        const bool returned = driver.pump_until([&] { return closed.load(); }, 5s);
        // The join stands before the ASSERT because leaving the test with a joinable thread would
        // end the whole process through std::terminate.
        closer.join();
        ASSERT_TRUE(returned);
        EXPECT_FALSE(there_on_return) << "gone when the call returns";
        driver.pump_for(50ms);
        EXPECT_FALSE(driver.window(label).has_value()) << "and no late build brings it back";
    }
    EXPECT_TRUE(driver.window("main").has_value());
}

TEST_F(ProgressWindowTest, ABrokenStateSendsNothingAgain) {
    auto state = open();
    // The fields are poisoned before the load finishes, so the load handler, the tick and the
    // phase change all meet the broken state. They must return quietly, without sending a script
    // or showing the window.
    testing::poison(state->fields());
    driver.finish_load(state->label());
    push_progress(*state, 10, true, 20);
    push_progress_phase(*state, UpdatePhase::verifying);
    driver.pump();
    EXPECT_TRUE(pushed(*state).empty());
    EXPECT_FALSE(driver.window(state->label())->visible) << "a hidden window stays hidden";
}

}  // namespace
}  // namespace qm::update_progress
