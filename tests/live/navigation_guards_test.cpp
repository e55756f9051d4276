// Which navigations each kind of window follows, and what a refused link
// starts instead: the system's browser, the native requests of the live
// window, the closing of the consent window.

#include <stdexcept>

#include <gtest/gtest.h>

#include "framework/harness.h"
#include "live/app_windows.h"
#include "live/live_address.h"
#include "live/navigation_guards.h"
#include "live/live_windows.h"

namespace qm::live {
namespace {

using framework::headless::OpenerCall;
using framework::testing::Harness;

// A text that does not parse records a non-fatal failure naming it and yields a default Url, so a
// table loop reports the bad row and goes on to the next ones.
net::Url parse_href(const std::string& text) {
    auto url = net::Url::parse(text);
    EXPECT_TRUE(url) << text;
    return url.value_or(net::Url{});
}

// No row has both flags true: a link is followed in the window, handed to the system, or refused
// with nothing opened (both false). The app window test compares only `allowed`.
struct Case {
    const char* url;
    bool allowed;
    bool opened_outside;
};

TEST(NavigationGuards, AppWindowsStayOnTheAppOrigin) {
    const Case cases[] = {
        {"app://localhost/starting.html", true, false},
        {"app://localhost:8080/any/path?q#f", true, false},
        {"http://app.localhost/versions.html", true, false},
        {"http://app.localhost:5173/", true, false},
        {"about:blank", true, false},
        {"https://example.com/", false, false},
        {"http://127.0.0.1:4100/", false, false},
        {"app://other/starting.html", false, false},
        {"https://app.localhost/", false, false},
        {"about:blank#x", false, false},
        {"file:///etc/passwd", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(guard_app_navigation(parse_href(c.url)), c.allowed) << c.url;
}

TEST(NavigationGuards, LiveWindowFollowsItsHomeAndSendsOtherWebLinksOut) {
    const Case cases[] = {
        {"http://127.0.0.1:4100/", true, false},
        {"http://127.0.0.1:4100/org/a/home?x=1#y", true, false},
        {"http://127.0.0.1:4100/api/auth/handover/abc", true, false},
        {"http://localhost:4100/", false, true},  // another origin, though the same backend
        {"https://example.com/docs", false, true},
        {"http://127.0.0.1:4101/", false, true},
        {"http://user@127.0.0.1:4100/", false, true},
        {"http://127.0.0.1:4100/settings/native-check-update", false, false},
        {"https://example.com/settings/native-check-update", false, false},  // never followed anywhere
        {"https://example.com/onboarding/native-model-settings", false, true},
        {"about:blank", false, false},
        {"file:///home/u/a.txt", false, false},
        {"mailto:a@example.com", false, false},
        {"cursor://open", false, false},
    };
    Harness h;
    h.start();
    LiveAddress live;
    live_address_set_local(live, 4100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // One harness serves all rows and its opener calls add up, so each row checks only the
        // growth since this count.
        const auto before = h.driver.opener_calls().size();
        EXPECT_EQ(guard_live_navigation(*h.app, live, parse_href(c.url)), c.allowed);
        const auto calls = h.driver.opener_calls();
        // Fatal on purpose: `calls.back()` below must not run on an empty list. Nothing is pumped
        // in between, so the call has to be recorded by the time the guard returns.
        ASSERT_EQ(calls.size(), before + (c.opened_outside ? 1 : 0));
        if (c.opened_outside) {
            // Compared with the serialized form of the parsed address, since parsing may normalise
            // the text of the table.
            EXPECT_EQ(calls.back().target, parse_href(c.url).href());
        }
    }
}

TEST(NavigationGuards, LiveWindowFollowsTheAddressAsItChanges) {
    Harness h;
    h.start();
    LiveAddress live;
    // Copied while no address is set, so the later answers can only change if both handles share
    // one state.
    const LiveAddress guard_copy = live;  // the window keeps its own copy of the handle
    const auto page = parse_href("https://home.example/org/a/home");
    EXPECT_FALSE(guard_live_navigation(*h.app, guard_copy, page)) << "no home shown yet";
    live_address_set(live, "https://home.example", 0);
    EXPECT_TRUE(guard_live_navigation(*h.app, guard_copy, page));
    live_address_set(live, "", 0);
    // The copy that just said yes now says no: the guard has to read the address at each call and
    // may not keep an earlier answer.
    EXPECT_FALSE(guard_live_navigation(*h.app, guard_copy, page));
}

TEST(NavigationGuards, ConsentWindowLeavesThroughTheSystemAndCloses) {
    const Case cases[] = {
        {"http://127.0.0.1:4100/autorizar?req=abc", true, false},
        {"http://127.0.0.1:4100/", true, false},
        {"https://client.example/done", false, true},
        {"http://client.example/back", false, true},
        {"cursor://client/callback?ok=1", false, true},
        {"http://localhost:4100/", false, true},
        {"http://127.0.0.1:4101/", false, true},
        {"mailto:a@example.com", false, false},
        {"about:blank", false, false},
        {"file:///etc/passwd", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh harness for each row, because a link sent out closes the window and the opener
        // count must start from zero.
        Harness h;
        h.start();
        framework::WindowSpec window;
        window.url = "http://127.0.0.1:4100/autorizar?req=abc";
        // The guard receives the app and the port but no window, so the window to be closed has to
        // exist under this label.
        h.window("consent", window);
        EXPECT_EQ(guard_external_navigation(*h.app, 4100, parse_href(c.url)), c.allowed);
        // Runs what the guard may have queued before looking. Otherwise a row that expects the
        // window to stay could pass with a close still waiting.
        h.driver.pump();
        EXPECT_EQ(h.driver.opener_calls().size(), c.opened_outside ? 1u : 0u);
        EXPECT_EQ(h.driver.window("consent").has_value(), !c.opened_outside) << "the window closes once sent out";
    }
}

// The guards as the engine asks them, through the window each is set on. A
// guard that fails refuses the navigation, as one that says no does: a
// window never follows a link because its guard could not decide.
TEST(NavigationGuards, AWindowFollowsOnlyWhatItsGuardAllows) {
    // The return type is written out because a body that only throws would be deduced as void,
    // which does not fit a guard that answers with a bool.
    const framework::NavigationGuard throws = [](const net::Url&) -> bool {
        throw std::runtime_error("the guard could not decide");
    };
    struct Row {
        const char* name;
        framework::NavigationGuard guard;
        const char* url;
        bool allowed;
    };
    const Row rows[] = {
        {"app window, app page", guard_app_navigation, "app://localhost/versions.html", true},
        {"app window, web page", guard_app_navigation, "https://example.com/", false},
        {"a guard that throws, app page", throws, "app://localhost/versions.html", false},
        {"a guard that throws, web page", throws, "https://example.com/", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.start();
        framework::WindowSpec window;
        // A known starting page, so that a refused navigation has an address to be found at
        // afterwards.
        window.url = "about:blank";
        window.on_navigation = row.guard;
        h.window("w", window);
        ::testing::internal::CaptureStderr();
        // Here the guard is reached through the window and not called directly. For the throwing
        // rows the exception must also stop inside the engine: one that escaped would fail the
        // test.
        EXPECT_EQ(h.driver.navigate("w", row.url), row.allowed);
        (void)::testing::internal::GetCapturedStderr();
        h.driver.pump();
        // The answer alone is not enough: the window must really have moved, or still be on its
        // starting page.
        EXPECT_EQ(h.driver.window("w")->url, row.allowed ? row.url : "about:blank");
    }
}

TEST(NavigationGuards, NewWindowsAreNeverOpened) {
    Harness h;
    h.start();
    framework::WindowSpec window;
    window.on_new_window = deny_new_window;
    h.window("main", window);
    // One outside page and one of the app's own, so the refusal is shown not to depend on the
    // target.
    h.driver.request_new_window("main", "https://example.com/");
    h.driver.request_new_window("main", "app://localhost/versions.html");
    h.driver.pump();
    // The exact list shows both that no window was added and that the asking one is still open.
    EXPECT_EQ(h.driver.window_labels(), std::vector<std::string>{"main"});
    // Unlike a web link refused by the live window, a refused new window is not passed to the
    // system's browser.
    EXPECT_TRUE(h.driver.opener_calls().empty());
}

}  // namespace
}  // namespace qm::live
