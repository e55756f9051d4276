// Restarting the local home from a shell window, with the stand-in runtime
// installed as the bundled backend: the command answers at once, and the
// status events, the saved files and the live window tell the outcome.

#include <gtest/gtest.h>

#include "backend/test_support.h"
#include "places/state_files.h"
#include "records/place_records.h"
#include "shell_app.h"

namespace qm::shell::testing {
namespace {

struct Restart : ::testing::Test {
    ShellApp shell;

    void SetUp() override { shell.start_with_runtime(); }
    void TearDown() override {
        shell.end_home();
        EXPECT_TRUE(qm::testing::children_of_self().empty()) << "a child was left behind";
    }

    std::vector<std::string> phases() const { return shell.phases(); }
    bool wait_for_phase(const std::string& phase) { return shell.wait_for_phase(phase); }
};

TEST_F(Restart, BringsTheHomeUpAndShowsItInTheLiveWindow) {
    EXPECT_EQ(shell.call("welcome", "local_server_restart"), answered("null"));
    ASSERT_TRUE(wait_for_phase("running")) << ::testing::PrintToString(phases());
    ASSERT_TRUE(shell.driver.pump_until([&] { return shell.driver.window("live").has_value(); }));
    EXPECT_EQ(phases(), (std::vector<std::string>{"starting", "running"}));

    const nlohmann::json running = shell.payloads("local-server://status").back();
    const std::string origin = running["url"];
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    EXPECT_EQ(running["installed"], "app");
    EXPECT_EQ(running["bundled"], true);
    EXPECT_TRUE(shell.driver.window("live")->url.starts_with(origin + "/api/auth/handover/"));
    EXPECT_FALSE(shell.driver.window("main").has_value());
    EXPECT_EQ(shell.call("welcome", "servers_get"),
              answered(R"({"current":")" + origin + R"(","servers":[")" + origin + R"("]})"));
}

TEST_F(Restart, AnswersNullEvenWhenTheBackendThenFailsToStart) {
    qm::testing::write_file(shell.resource_dir() / "runtime" / "standin-faults.json", R"({"exit_after_ticket": 3})");
    EXPECT_EQ(shell.call("welcome", "local_server_restart"), answered("null"));
    ASSERT_TRUE(wait_for_phase("failing")) << ::testing::PrintToString(phases());
    EXPECT_EQ(phases(), (std::vector<std::string>{"starting", "failing"}));
    ASSERT_TRUE(shell.driver.pump_until(
        [&] { return shell.driver.window("main")->title.starts_with("Quillmar · 没有连上后端："); }));
    EXPECT_FALSE(shell.driver.window("live").has_value());
    EXPECT_FALSE(fs::exists(shell.state_dir() / "servers.json"));
}

// The Start a held home offers (in the welcome window's local screen, as in
// Preferences): the hold goes, the home comes up and shows in the live window.
TEST_F(Restart, StartOnAHeldHomeClearsTheHoldAndBringsItUp) {
    fs::create_directories(shell.data_dir() / "home");
    for (const std::optional<std::uint64_t> until : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(4'102'444'800'000)}) {
        SCOPED_TRACE(until ? "held for a time" : "held until started");
        records::LocalState held;
        held.installed = held.run = held.held = true;
        held.held_until = until;
        ASSERT_TRUE(places::save_local_state(shell.state_dir(), held));
        EXPECT_EQ(shell.call("welcome", "local_server_start"), answered("null"));
        ASSERT_TRUE(shell.driver.pump_until([&] {
            const auto status = nlohmann::json::parse(shell.call("welcome", "local_server_status").json);
            return status["phase"] == "running";
        })) << ::testing::PrintToString(phases());
        ASSERT_TRUE(shell.driver.pump_until([&] { return shell.driver.window("live").has_value(); }));
        const auto saved = places::load_local_state(shell.state_dir(), shell.data_dir());
        EXPECT_TRUE(saved.run);
        EXPECT_FALSE(saved.held);
        EXPECT_EQ(saved.held_until, std::nullopt);
        // Held again for the next round: the home stops.
        EXPECT_EQ(shell.call("welcome", "local_server_stop", R"({"forget":false})"), answered("null"));
    }
}

}  // namespace
}  // namespace qm::shell::testing
