// The commands of the shell windows that this version answers with fixed
// values, through the real command table and dispatcher.

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "framework/harness.h"
#include "reply_print.h"

namespace qm::commands {
namespace {

using framework::App;
using framework::Invocation;
using framework::headless::CallerSpec;
using framework::headless::Reply;

// Drives the shell window commands through the app's dispatcher and checks replies as JSON text.
// One table pairs command names with expected replies, and both tests walk it. The first calls as
// the welcome and prefs windows and varies the payload; the second calls from windows whose label
// or address does not fit and expects the guard's refusal in place of the table's answer. The
// fixture builds and starts a fresh app for each test.
struct Expected {
    const char* command;
    Reply answer;
};

// Wraps the text with json_string because a refusal's json holds a JSON string, quotes included,
// not the bare words.
Reply window_refused(std::string_view text) { return {false, framework::json_string(text)}; }

// Replies are spelled out as text, so spacing and key order in the object answers belong to what
// is expected. The version in the app_info row has to match the one SetUp puts in the config.
const Expected expected_answers[] = {
    {"app_menu_set", {true, "null"}},
    {"autostart_set", {true, "null"}},
    {"local_server_sync", {true, "null"}},
    {"local_server_usage", {true, "null"}},
    {"network_ask", {true, "null"}},
    {"notch_place", {true, "null"}},
    {"notch_set", {true, "null"}},
    {"notify_site_set", {true, "null"}},
    {"open_system_settings", {true, "null"}},
    {"pick_folder", {true, "null"}},
    {"privacy_open", {true, "null"}},
    {"runner_remove", {true, "null"}},
    {"runner_send", {true, "null"}},
    {"set_tray_state", {true, "null"}},
    {"setup_state_get", {true, "null"}},
    {"setup_state_set", {true, "null"}},
    {"this_mac_listening", {true, "null"}},
    {"this_mac_reply", {true, "null"}},
    {"tray_visible", {true, "null"}},
    {"update_cancel", {true, "null"}},
    {"autostart_get", {true, "false"}},
    {"disk_access", {true, "false"}},
    {"pair_ask", {true, "false"}},
    {"screen_access", {true, "false"}},
    {"screen_request", {true, "false"}},
    {"update_install", {true, "false"}},
    {"runners_list", {true, "[]"}},
    {"workspaces_get", {true, "[]"}},
    {"site_fetch", window_refused("这一版还没有这项功能")},
    {"runner_add", window_refused("这一版还不能把这台电脑接给 agent 用")},
    {"pair_link_info", window_refused("unreachable")},
    {"notify", {true, "null"}},
    {"notch_info", {true, "null"}},
    {"keep_running", {true, R"({"autoLogin":null,"autoRestart":null})"}},
    {"app_info", {true, R"({"arch":"x86_64","graphics":null,"os":"windows","system":null,"version":"0.3.20"})"}},
};

struct ShellWindowCommands : ::testing::Test {
    framework::headless::Driver driver;
    // Declared after the driver so that it is destroyed first; the app is built on the driver's
    // engine.
    std::optional<App> app;
    void SetUp() override {
        framework::AppConfig config = framework::testing::test_config();
        config.package.version_text = "0.3.20";
        framework::Builder builder;
        builder.on_command(invoke_dispatch);
        app.emplace(builder.build(config, driver.engine()).value());
        driver.start(*app);
    }
};

TEST_F(ShellWindowCommands, TheShellWindowsGetTheFixedAnswersWhateverTheyPass) {
    // An empty object, an object with unrelated keys, an array, null and raw bytes: a command that
    // began to parse its arguments would show up here. With 2 labels and 35 commands this makes
    // 350 calls.
    const std::vector<framework::Payload> payloads = {
        std::string("{}"), std::string(R"({"on":true,"name":5,"window":"main"})"), std::string("[1,2]"),
        std::string("null"), std::vector<std::uint8_t>{1, 2, 3}};
    for (const char* label : {"welcome", "prefs"}) {
        const CallerSpec shell{.label = label, .url = "app://localhost/shell/index.html?lang=en"};
        for (const auto& e : expected_answers) {
            for (const auto& payload : payloads) {
                SCOPED_TRACE(std::string(label) + " " + e.command);
                EXPECT_EQ(driver.call(shell, e.command, payload), e.answer);
            }
        }
    }
}

TEST_F(ShellWindowCommands, EveryOtherWindowGetsTheGuardsText) {
    // Label and address must fit together: main fails even at the shell page's address, and prefs
    // and welcome fail at a foreign one.
    const CallerSpec others[] = {
        {.label = "main", .url = "app://localhost/starting.html"},
        {.label = "live", .url = "http://127.0.0.1:4100/org/a"},
        {.label = "computers", .url = "app://localhost/computers.html"},
        {.label = "main", .url = "app://localhost/shell/index.html"},
        {.label = "prefs", .url = "about:blank"},
        {.label = "welcome", .url = "https://example.com/shell/index.html"},
    };
    for (const auto& caller : others) {
        for (const auto& e : expected_answers) {
            SCOPED_TRACE(caller.label + " " + *caller.url + " " + e.command);
            EXPECT_EQ(driver.call(caller, e.command), window_refused("这个窗口不能使用宿主命令"));
        }
    }
    // An address that cannot be read is refused too, with a text of its own, although the label
    // prefs would fit.
    for (const auto& e : expected_answers) {
        EXPECT_EQ(driver.call({.label = "prefs", .url_unreadable = true}, e.command), window_refused("无法核对窗口"))
            << e.command;
    }
}

}  // namespace
}  // namespace qm::commands
