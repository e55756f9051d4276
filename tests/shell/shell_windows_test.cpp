// The shell windows and their small commands, through the assembled
// application and its command dispatcher.

#include <stdexcept>

#include <gtest/gtest.h>

#include "live/app_windows.h"
#include "bring_up/local_home.h"
#include "shell/shell_state.h"
#include "platform/poison.h"
#include "shell_app.h"

namespace qm::shell::testing {
namespace {

// Drives the assembled application through its command dispatcher and checks the replies against
// what the headless driver recorded: windows, events and the exit. A test begins with just the
// welcome window open, so one that needs a second shell window first asks for prefs through
// show_window. State that no reply shows, such as the stop flags, is read from ShellState
// directly. Both shell windows are expected to load this one address.
constexpr const char* shell_url = "app://localhost/shell/index.html";

using qm::testing::poison;

// GoogleTest builds a new fixture for each test, so slots, flags and recorded events do not carry
// over. state() dereferences the application that SetUp starts and must not be used before it.
struct ShellWindows : ::testing::Test {
    ShellApp shell;
    void SetUp() override { shell.start(); }
    ShellState& state() { return shell.app->state<ShellState>(); }
    // Looks through the events emitted since start-up, so a false at the end of a test covers the
    // whole of it.
    bool shown_event_sent() const { return !shell.payloads("window://shown").empty(); }
};

TEST_F(ShellWindows, StartUpWithNothingSavedOpensTheWelcomeWindow) {
    EXPECT_EQ(shell.driver.window_labels(), std::vector<std::string>{"welcome"});
    EXPECT_EQ(bring_up::home_phase(*shell.app), bring_up::HomePhase::off);
}

// The event is for a page that is already loaded. A window that show_window has just built appears
// without one.
TEST_F(ShellWindows, EachIsBuiltOnTheShellPageWithItsTitleAndSizeAndNoShownEvent) {
    ASSERT_EQ(shell.call("welcome", "show_window", R"({"name":"prefs"})"), answered("null"));
    struct Look {
        const char* label;
        const char* title;
        double width, height;
    };
    const Look looks[] = {{"welcome", "Quillmar", 980, 700}, {"prefs", "偏好设置", 900, 680}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.label);
        auto w = shell.driver.window(look.label);
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->url, shell_url);
        EXPECT_EQ(w->title, look.title);
        EXPECT_EQ(w->width, look.width);
        EXPECT_EQ(w->height, look.height);
        EXPECT_EQ(w->min_width, 720);
        EXPECT_EQ(w->min_height, 540);
        EXPECT_TRUE(w->visible);
    }
    EXPECT_FALSE(shown_event_sent());
}

TEST_F(ShellWindows, ShowingAnOpenWindowAgainShowsFocusesAndTellsItsPage) {
    ASSERT_EQ(shell.call("welcome", "show_window", R"({"name":"prefs"})"), answered("null"));
    // The query marks the page: a rebuilt or reloaded window would be back on the plain shell
    // address, and the url check below would notice.
    ASSERT_TRUE(shell.driver.navigate("prefs", std::string(shell_url) + "?tab=home"));
    // The shell windows' grant lets their pages listen for events.
    ASSERT_EQ(shell.call("prefs", "core:event|listen", R"({"event":"window://shown"})"), answered("null"));

    ASSERT_EQ(shell.call("prefs", "hide_window", R"({"name":"prefs"})"), answered("null"));
    EXPECT_FALSE(shell.driver.window("prefs")->visible);

    ASSERT_EQ(shell.call("welcome", "show_window", R"({"name":"prefs"})"), answered("null"));
    auto prefs = shell.driver.window("prefs");
    EXPECT_TRUE(prefs->visible);
    EXPECT_TRUE(prefs->focused);
    EXPECT_EQ(prefs->url, std::string(shell_url) + "?tab=home") << "not reloaded";
    // Two show_window calls, one event: the first call built the window, and only the second found
    // it open.
    EXPECT_EQ(shell.payloads("window://shown"), std::vector<nlohmann::json>{"prefs"});
    // The driver keeps the payload as raw JSON text, so the quotes belong to the expected value,
    // unlike in payloads(), which parses it.
    const std::pair<std::string, std::string> delivered{"window://shown", "\"prefs\""};
    EXPECT_EQ(prefs->delivered, std::vector{delivered});
}

TEST_F(ShellWindows, OnlyWelcomeAndPrefsAreShellWindows) {
    // This window carries the shell's own page, so its refusal below must rest on the name and not
    // on what the window shows.
    ASSERT_TRUE(live::build_app_window(*shell.app, "main", "shell/index.html", "Quillmar", 1440, 960));
    // Names must match exactly: a different case, a space before or after and the empty string all
    // fail. Showing such a name is refused, while hiding it answers null and changes nothing.
    for (const char* name : {"main", "Welcome", "PREFS", "prefs ", " welcome", "", "live", "consent"}) {
        SCOPED_TRACE(name);
        const std::string args = nlohmann::json{{"name", name}}.dump();
        EXPECT_EQ(shell.call("welcome", "show_window", args), refused("没有这个窗口"));
        EXPECT_EQ(shell.call("welcome", "hide_window", args), answered("null"));
    }
    // The hide calls for "main" and " welcome" were answered with null, so only the windows
    // themselves can show that nothing was hidden.
    EXPECT_TRUE(shell.driver.window("main")->visible);
    EXPECT_TRUE(shell.driver.window("welcome")->visible);
    EXPECT_EQ(shell.driver.window_labels(), (std::vector<std::string>{"welcome", "main"}));
    // Hiding a shell window that is not open does nothing either.
    EXPECT_EQ(shell.call("welcome", "hide_window", R"({"name":"prefs"})"), answered("null"));
    EXPECT_FALSE(shell.driver.window("prefs").has_value());
}

TEST_F(ShellWindows, PagesStayOnTheAppOriginAndOpenNoWindows) {
    EXPECT_FALSE(shell.driver.navigate("welcome", "https://example.com/"));
    EXPECT_FALSE(shell.driver.navigate("welcome", "http://127.0.0.1:4100/"));
    EXPECT_TRUE(shell.driver.navigate("welcome", "app://localhost/shell/index.html#add"));
    // Even the application's own page may not open a window, and the request must not be passed on
    // to the system opener either. The pump gives pending work its turn before the absence is
    // checked.
    shell.driver.request_new_window("welcome", "app://localhost/shell/index.html");
    shell.driver.pump();
    EXPECT_EQ(shell.driver.window_labels(), std::vector<std::string>{"welcome"});
    EXPECT_TRUE(shell.driver.opener_calls().empty());
}

TEST_F(ShellWindows, WelcomeAddSetsTheModeThatIsTakenOnce) {
    ASSERT_EQ(shell.call("welcome", "show_window", R"({"name":"prefs"})"), answered("null"));
    EXPECT_EQ(shell.call("prefs", "welcome_add"), answered("null"));
    // The welcome window was open already: it is shown again and told so.
    EXPECT_EQ(shell.payloads("window://shown"), std::vector<nlohmann::json>{"welcome"});
    EXPECT_EQ(shell.call("welcome", "welcome_mode_take"), answered("\"add\""));
    // Taking the mode clears it, so a welcome page that asks again does not return to adding.
    EXPECT_EQ(shell.call("welcome", "welcome_mode_take"), answered("null"));
}

TEST_F(ShellWindows, WelcomeAddOpensAClosedWelcomeWindow) {
    // Prefs has to be open before welcome closes: it keeps the application running and is the
    // window that calls welcome_add.
    ASSERT_EQ(shell.call("welcome", "show_window", R"({"name":"prefs"})"), answered("null"));
    shell.driver.close_window("welcome");
    shell.driver.pump();
    ASSERT_FALSE(shell.driver.window("welcome").has_value());
    EXPECT_EQ(shell.call("prefs", "welcome_add"), answered("null"));
    EXPECT_TRUE(shell.driver.window("welcome").has_value());
    EXPECT_FALSE(shown_event_sent());
}

TEST_F(ShellWindows, OnlyTheWelcomeWindowTakesThePendingLink) {
    ASSERT_EQ(shell.call("welcome", "show_window", R"({"name":"prefs"})"), answered("null"));
    *state().pending_link.lock() = "https://home.example/invite";
    // Prefs gets the same null as for an empty slot, not a refusal, and the link stays where it
    // is.
    EXPECT_EQ(shell.call("prefs", "link_take"), answered("null"));
    EXPECT_EQ(*state().pending_link.lock(), "https://home.example/invite") << "left for the welcome window";
    EXPECT_EQ(shell.call("welcome", "link_take"), answered("\"https://home.example/invite\""));
    EXPECT_EQ(shell.call("welcome", "link_take"), answered("null"));
}

TEST_F(ShellWindows, APoisonedSlotReadsAsEmptyAndIsNotWritten) {
    poison(state().welcome_mode);
    poison(state().pending_link);
    EXPECT_EQ(shell.call("welcome", "welcome_add"), answered("null"));
    // Without the poison this would answer "add". Null shows that welcome_add dropped its write,
    // although it reported success.
    EXPECT_EQ(shell.call("welcome", "welcome_mode_take"), answered("null"));
    EXPECT_EQ(shell.call("welcome", "link_take"), answered("null"));
    EXPECT_EQ(bring_up::home_phase(*shell.app), bring_up::HomePhase::off);
    *state().pending_pair_link.lock() = PairLink{"https://home.example", "123456"};
    // The pair link slot is still healthy here: the first take returns the link and empties the
    // slot, and the second finds nothing.
    EXPECT_EQ(take_pending_pair_link(state()), (PairLink{"https://home.example", "123456"}));
    EXPECT_EQ(take_pending_pair_link(state()), std::nullopt);
    poison(state().pending_pair_link);
    EXPECT_EQ(take_pending_pair_link(state()), std::nullopt);
}

TEST_F(ShellWindows, ServersGetAnswersTheSavedListCompact) {
    EXPECT_EQ(shell.call("welcome", "servers_get"), answered(R"({"current":null,"servers":[]})"));
    qm::testing::write_file(shell.state_dir() / "servers.json",
                            R"({"current": "HTTPS://Home.Example/x", "servers": ["https://home.example", "http://127.0.0.1:8787/"]})");
    EXPECT_EQ(shell.call("welcome", "servers_get"),
              answered(R"({"current":"https://home.example","servers":["https://home.example","http://127.0.0.1:8787"]})"));
}

TEST_F(ShellWindows, TheStopFlagsAreSetOnlyFromAShellWindow) {
    ASSERT_TRUE(live::build_app_window(*shell.app, "main", "shell/index.html", "Quillmar", 1440, 960));
    for (const char* command : {"local_server_cancel", "local_server_reach_stop"})
        EXPECT_EQ(shell.call("main", command), refused("这个窗口不能使用宿主命令")) << command;
    EXPECT_FALSE(state().cancel_setup.load());
    EXPECT_FALSE(state().stop_reach.load());
    // The probe is made while the flag is still false and is asked again after the stop. Its
    // change to true shows that it reads the live flag and not a copy.
    const auto probe = stop_reach_probe(state());
    EXPECT_FALSE(probe());

    EXPECT_EQ(shell.call("welcome", "local_server_cancel"), answered("null"));
    EXPECT_TRUE(state().cancel_setup.load());
    // The two flags are independent: cancelling the set-up must not also stop the reach.
    EXPECT_FALSE(state().stop_reach.load());
    EXPECT_EQ(shell.call("welcome", "local_server_reach_stop"), answered("null"));
    EXPECT_TRUE(state().stop_reach.load());
    EXPECT_TRUE(probe());
}

TEST_F(ShellWindows, QuitAppEndsTheApplicationWithCodeZero) {
    EXPECT_EQ(shell.call("welcome", "quit_app"), answered("null"));
    // The reply comes back although the command ends the application. The pump then lets the loop
    // get to its exit before the code is read.
    shell.driver.pump();
    EXPECT_TRUE(shell.driver.exited());
    EXPECT_EQ(shell.driver.exit_code(), 0);
}

}  // namespace
}  // namespace qm::shell::testing
