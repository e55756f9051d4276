// Events to pages, and the capabilities that let pages listen or use window commands.

#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace qm::framework {
namespace {

using headless::CallerSpec;
using headless::EmittedEvent;
using headless::Reply;
using testing::Harness;

// No URL pattern is given, yet pages of the app origin in these two windows are covered; a page
// from elsewhere in the same window is not. The core:default set includes listening and the
// maximize toggle but not start_dragging.
const Capability kShell{"dev-shell-windows", "", {"welcome", "prefs"}, {}, {"core:default"}};

Capability live_capability(int port) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    return {"dev-live-window-" + std::to_string(port), "", {"live"}, {origin + "/*"},
            {"core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize"}};
}

// The name is put between the quotes without escaping, so it must not contain a quote or a
// backslash.
std::string listen(const std::string& event) { return R"({"event":")" + event + R"("})"; }

TEST(Events, AreRecordedAndReachOnlyListeningPagesOfTheTarget) {
    Harness h;
    App& app = h.start();
    // The capability has to be in place before the pages call listen, as a page that no capability
    // covers is refused.
    ASSERT_TRUE(app.add_capability(kShell).has_value());
    h.window("welcome", {.url = "shell/index.html"});
    h.window("prefs", {.url = "shell/index.html"});
    h.window("main", {.url = "starting.html"});

    EXPECT_EQ(h.driver.call({"welcome"}, "core:event|listen", listen("local-server://status")), (Reply{true, "null"}));
    EXPECT_EQ(h.driver.call({"prefs"}, "core:event|listen", listen("window://shown")), (Reply{true, "null"}));

    ASSERT_TRUE(app.emit("local-server://status", R"({"phase":"running"})").has_value());
    ASSERT_TRUE(app.emit_to("prefs", "window://shown", R"("prefs")").has_value());
    // The page in "welcome" listens for another event, so this one is recorded but not delivered.
    // Being the target is not enough; the page must also have asked for that name.
    ASSERT_TRUE(app.emit_to("welcome", "window://shown", R"("welcome")").has_value());

    // The record holds the events in the order they were emitted, delivered or not. An event sent
    // to all windows has no target, hence the nullopt.
    EXPECT_EQ(h.driver.events(),
              (std::vector<EmittedEvent>{{"local-server://status", std::nullopt, R"({"phase":"running"})"},
                                         {"window://shown", "prefs", R"("prefs")"},
                                         {"window://shown", "welcome", R"("welcome")"}}));
    using Delivered = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(h.driver.window("welcome")->delivered, (Delivered{{"local-server://status", R"({"phase":"running"})"}}));
    EXPECT_EQ(h.driver.window("prefs")->delivered, (Delivered{{"window://shown", R"("prefs")"}}));
    EXPECT_TRUE(h.driver.window("main")->delivered.empty());

    // Unlisten, and a new document, both stop delivery.
    EXPECT_EQ(h.driver.call({"welcome"}, "core:event|unlisten", listen("local-server://status")), (Reply{true, "null"}));
    ASSERT_TRUE(h.driver.navigate("prefs", "app://localhost/shell/index.html"));
    ASSERT_TRUE(app.emit("local-server://status", "{}").has_value());
    ASSERT_TRUE(app.emit("window://shown", R"("prefs")").has_value());
    EXPECT_EQ(h.driver.window("welcome")->delivered.size(), 1u);
    EXPECT_EQ(h.driver.window("prefs")->delivered.size(), 1u);
}

TEST(Events, FromAWorkerAreDeliveredOnTheMainThread) {
    Harness h;
    App& app = h.start();
    ASSERT_TRUE(app.add_capability(kShell).has_value());
    h.window("prefs", {.url = "shell/index.html"});
    ASSERT_TRUE(h.driver.call({"prefs"}, "core:event|listen", listen("local-server://step"))->ok);
    // Joining first makes sure that emit() has returned before the checks. The event is then on
    // record, but the page gets it only when the main thread, here the test's own, runs its queued
    // work in pump().
    std::thread([app] { ASSERT_TRUE(app.emit("local-server://step", R"({"step":"database","state":"active"})")); }).join();
    EXPECT_EQ(h.driver.events().size(), 1u) << "recorded when emitted";
    EXPECT_TRUE(h.driver.window("prefs")->delivered.empty());
    h.driver.pump();
    EXPECT_EQ(h.driver.window("prefs")->delivered.size(), 1u);
}

TEST(Events, BadNamesAndPayloadsAreRefused) {
    Harness h;
    App& app = h.start();
    EXPECT_FALSE(app.emit("", "null").has_value());
    EXPECT_FALSE(app.emit("has space", "null").has_value());
    EXPECT_FALSE(app.emit("x\");alert(1);//", "null").has_value());
    EXPECT_FALSE(app.emit("ok", "{not json").has_value());
    EXPECT_TRUE(h.driver.events().empty());
}

TEST(Capabilities, StartEmptyAndAddingAnIdentifierAgainSucceeds) {
    Harness h;
    App& app = h.start();
    EXPECT_TRUE(app.capabilities().empty());
    ASSERT_TRUE(app.add_capability(kShell).has_value());
    ASSERT_TRUE(app.add_capability(live_capability(4100)).has_value());
    ASSERT_TRUE(app.add_capability(live_capability(4100)).has_value()) << "a second session on the same port";
    // Three successful additions leave two entries, in the order they were first added: repeating
    // an identifier succeeds without a second entry.
    EXPECT_EQ(app.capabilities(), (std::vector<Capability>{kShell, live_capability(4100)}));
    EXPECT_FALSE(app.add_capability({}).has_value());
}

TEST(Capabilities, DecideWhichPagesMayUseTheBuiltInCommands) {
    Harness h;
    App& app = h.start();
    ASSERT_TRUE(app.add_capability(kShell).has_value());
    ASSERT_TRUE(app.add_capability(live_capability(4100)).has_value());
    h.window("prefs", {.url = "shell/index.html"});
    h.window("live", {.url = "http://127.0.0.1:4100/org/a/home"});
    h.window("computers", {.url = "computers.html"});

    struct Case {
        CallerSpec caller;
        std::string command;
        bool allowed;
    };
    // A caller with only a label uses the URL its window was opened with, and `.url` replaces it.
    // Access needs both the window label and the page's URL to fit one capability that grants the
    // command. So "live" may drag from port 4100 but not from 4101, and an unreadable URL fits no
    // pattern.
    const Case cases[] = {
        {{"prefs"}, "core:event|listen", true},
        {{"prefs"}, "core:window|internal_toggle_maximize", true},  // in core:window:default
        {{"prefs"}, "core:window|start_dragging", false},
        {{.label = "prefs", .url = "https://evil.example/shell/index.html"}, "core:event|listen", false},  // not the app origin
        {{"computers"}, "core:event|listen", false},  // no capability names it
        {{"live"}, "core:window|start_dragging", true},
        {{"live"}, "core:window|internal_toggle_maximize", true},
        {{"live"}, "core:event|listen", false},
        {{.label = "live", .url = "http://127.0.0.1:4101/"}, "core:window|start_dragging", false},
        {{.label = "live", .url_unreadable = true}, "core:window|start_dragging", false},
        {{"live"}, "core:window|close", false},  // no such built-in
    };
    for (const auto& c : cases) {
        auto reply = h.driver.call(c.caller, c.command, std::string(R"({"event":"a"})"));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->ok, c.allowed) << c.caller.label << " " << c.command << " " << reply->json;
    }
    // Three of the calls above asked to drag as "live", and only the one from its real URL was
    // allowed. The count of 1 shows that a refused command has no effect on the window.
    EXPECT_EQ(h.driver.window("live")->drag_requests, 1);
    EXPECT_TRUE(h.driver.window("live")->maximized);
    // A command that isn't built in gets the not-found message, the same text as for an unknown
    // application command.
    EXPECT_EQ(h.driver.call({"live"}, "core:window|close")->json, R"("Command core:window|close not found")");
}

TEST(Capabilities, ADenyWinsOverAnAllow) {
    Harness h;
    App& app = h.start();
    ASSERT_TRUE(app.add_capability(kShell).has_value());
    // The star covers windows of any label, and this capability grants nothing itself. It takes
    // listen away from what core:default allows and leaves unlisten, so the second call below
    // still succeeds.
    ASSERT_TRUE(app.add_capability({"no-listen", "", {"*"}, {}, {"core:event:deny-listen"}}).has_value());
    h.window("prefs", {.url = "shell/index.html"});
    EXPECT_FALSE(h.driver.call({"prefs"}, "core:event|listen", listen("x"))->ok);
    EXPECT_TRUE(h.driver.call({"prefs"}, "core:event|unlisten", listen("x"))->ok);
}

TEST(Capabilities, UrlPatterns) {
    struct Case {
        const char* pattern;
        const char* url;
        bool match;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4100/*", "http://127.0.0.1:4100/", true},
        {"http://127.0.0.1:4100/*", "http://127.0.0.1:4100/org/a/home?x=1#y", true},
        {"http://127.0.0.1:4100/*", "http://127.0.0.1:41000/", false},
        {"http://127.0.0.1:4100/*", "http://127.0.0.1:4100", false},
        {"https://*.example.com/*", "https://a.b.example.com/x", true},
        {"https://*.example.com/*", "https://example.com/x", false},
        {"*", "", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.match) << c.pattern << " " << c.url;
}

}  // namespace
}  // namespace qm::framework
