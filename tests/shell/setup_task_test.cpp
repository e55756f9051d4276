// Setting the home up from the welcome window: the step events, the saved
// owner, the two cancel points and the busy flag. The stand-in runtime is
// the bundled backend where a start has to succeed.

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "backend/test_support.h"
#include "bring_up/bring_up.h"
#include "bring_up/connection_gate.h"
#include "live/live_address.h"
#include "places/setup_marker.h"
#include "places/state_files.h"
#include "records/place_records.h"
#include "shell/setup_task.h"
#include "shell/shell_state.h"
#include "shell_app.h"

namespace qm::shell::testing {
namespace {

using records::LocalState;

TEST(ClipText, TrimsDropsControlsAndCutsByCharacters) {
    struct Case {
        std::optional<std::string> in;
        std::size_t limit;
        std::optional<std::string> out;
    } cases[] = {
        {std::nullopt, 80, std::nullopt},
        {"  Ada\u0007 Lovelace \t", 80, "Ada Lovelace"},
        {"\u3000Ada\u00a0", 80, "Ada"},
        {"   ", 80, std::nullopt},
        {"\u0001\u009f", 80, std::nullopt},
        {std::string(100, 'x'), 80, std::string(80, 'x')},
        {"名字名字", 3, "名字名"},
        {"a \u3000b", 80, "a \u3000b"},  // white space inside stays; only the ends are trimmed
        {"\nab\n", 1, "a"},
    };
    for (const Case& c : cases) EXPECT_EQ(clip_text(c.in, c.limit), c.out) << ::testing::PrintToString(c.in);
    // U+0085 is both white space and a control: at an end it is trimmed, inside it is dropped.
    EXPECT_EQ(clip_text(std::string("a\u0085b"), 80), "ab");
}

struct Setup : ::testing::Test {
    ShellApp shell;

    void install_standin() {
        const std::string install = std::string(QM_SOURCE_DIR) + "/stand-ins/runtime/install-as-runtime '" +
                                    shell.resource_dir().string() + "' > /dev/null";
        ASSERT_EQ(std::system(install.c_str()), 0);
    }
    void TearDown() override {
        shell.end_home();
        EXPECT_TRUE(qm::testing::children_of_self().empty()) << "a child was left behind";
    }
    // The step events so far, leaving out the first `from`.
    std::vector<std::string> steps(std::size_t from = 0) const {
        std::vector<std::string> seen;
        const auto sent = shell.payloads("local-server://step");
        for (const auto& step : std::vector(sent.begin() + std::min(from, sent.size()), sent.end())) {
            std::string text = step["step"].get<std::string>() + "/" + step["state"].get<std::string>();
            if (step.contains("reason")) text += " " + step["reason"].dump();
            seen.push_back(text);
        }
        return seen;
    }
    Reply install(const nlohmann::json& choice) {
        auto reply = shell.driver.call(CallerSpec{.label = "welcome"}, "local_server_install",
                                       nlohmann::json{{"choice", choice}}.dump(), std::chrono::seconds(60));
        EXPECT_TRUE(reply) << "not answered";
        return reply.value_or(Reply{});
    }
    LocalState saved() { return places::load_local_state(shell.state_dir(), shell.data_dir()); }
    // A state as its file would hold it, for readable comparisons.
    static std::string text(const LocalState& state) { return records::local_state_file_text(state); }
};

TEST_F(Setup, SetsTheHomeUpStepByStepAndSharesItWhenAsked) {
    install_standin();
    shell.start();
    EXPECT_EQ(install({{"name", "  Ada\u0007 Lovelace "}, {"email", " ada@example.com "}, {"reach", true},
                       {"usage", true}}),
              answered("null"));
    EXPECT_EQ(steps(), (std::vector<std::string>{
                           "database/active", "database/done", "start/active", "start/done", "account/done",
                           "computer/done", "reach/active",
                           R"(reach/warn {"app":false,"reason":"notConnected"})"}));
    const LocalState state = saved();
    EXPECT_TRUE(state.installed);
    EXPECT_TRUE(state.run);
    EXPECT_EQ(state.owner_name, "Ada Lovelace");
    EXPECT_EQ(state.owner_email, "ada@example.com");
    EXPECT_EQ(shell.phases().back(), "running");
    EXPECT_TRUE(fs::exists(shell.data_dir() / "owner-key"));
    const std::string marker = qm::testing::read_file(places::setup_marker_path(shell.data_dir() / "home"));
    EXPECT_NE(marker.find("Ada Lovelace"), std::string::npos) << marker;
    EXPECT_FALSE(shell.app->state<ShellState>().setup_running.load());
}

TEST_F(Setup, WithoutARuntimeTheStartFailsAfterTheFailedStep) {
    shell.start();
    LocalState before;
    before.owner_name = "Kept";
    ASSERT_TRUE(places::save_local_state(shell.state_dir(), before));
    EXPECT_EQ(install({{"name", "   "}, {"email", std::string(300, 'e')}}),
              refused("start: 这个安装包里没有本机服务"));
    EXPECT_EQ(steps(), (std::vector<std::string>{"database/active", "database/done", "start/active", "start/failed"}));
    EXPECT_EQ(saved().owner_name, "Kept");
    EXPECT_EQ(saved().owner_email, std::string(254, 'e'));
    EXPECT_FALSE(shell.app->state<ShellState>().setup_running.load());
}

// A NUL in the owner's name or address is a control character like any
// other: the call is read, and both are stored without it.
TEST_F(Setup, ANulInTheOwnerIsDroppedLikeAnyControlCharacter) {
    shell.start();
    EXPECT_EQ(install({{"name", std::string(" Ada\0 Lovelace ", 15)}, {"email", std::string("ada@\0example.com", 16)}}),
              refused("start: 这个安装包里没有本机服务"));
    EXPECT_EQ(saved().owner_name, "Ada Lovelace");
    EXPECT_EQ(saved().owner_email, "ada@example.com");
}

TEST_F(Setup, ACancelBeforeTheStartEndsAfterTheDataFolderIsReady) {
    shell.start();
    shell.app->state<ShellState>().cancel_setup = true;
    EXPECT_EQ(run_local_server_setup(*shell.app, records::LocalChoice{}, {}),
              std::unexpected(std::string("cancelled")));
    EXPECT_EQ(steps(), (std::vector<std::string>{"database/active", "database/done"}));
    EXPECT_TRUE(fs::exists(shell.data_dir() / "owner-key"));
    // The home folder made for it does not make this a home set up here.
    EXPECT_EQ(text(saved()), text(LocalState{}));
    const auto status = nlohmann::json::parse(shell.call("welcome", "local_server_status").json);
    EXPECT_EQ(status["installed"], "none");
    EXPECT_EQ(status["run"], false);
}

// A start that would never be healthy, cancelled: it ends at once instead
// of after its health wait, nothing of it runs or shows, and a home never set
// up here is left as it was found, so the form is a first setup's again.
TEST_F(Setup, ACancelEndsTheStartInFlightAndLeavesTheHomeAsItWasFound) {
    install_standin();
    qm::testing::write_file(shell.resource_dir() / "runtime" / "standin-faults.json", R"({"never_healthy": true})");
    // Longer than the wait for the install's answer below: a start that waits
    // it out instead of ending at the cancel fails the row.
    shell.timing.health_wait.limit = std::chrono::seconds(120);
    shell.start();
    struct Case {
        const char* name;
        std::optional<std::string> saved_before;
        LocalState after;
        const char* installed;
    };
    LocalState set_up_before;
    set_up_before.installed = true;
    set_up_before.owner_name = "Ada";
    const Case cases[] = {
        {"a first setup", std::nullopt, LocalState{}, "none"},
        {"a home set up here before", R"({"installed":true,"run":false,"ownerName":"Ada"})", set_up_before, "app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shell.data_dir() / "home");
        fs::remove(shell.state_dir() / "local-server.json");
        if (c.saved_before) qm::testing::write_file(shell.state_dir() / "local-server.json", *c.saved_before);
        const std::size_t steps_before = shell.payloads("local-server://step").size();
        auto install = shell.driver.invoke(CallerSpec{.label = "welcome"}, "local_server_install", R"({"choice":{}})");
        // The runtime is up and asked for its health.
        ASSERT_TRUE(shell.driver.pump_until([&] { return !qm::testing::children_of_self().empty(); }));
        EXPECT_EQ(shell.call("welcome", "local_server_cancel"), answered("null"));
        ASSERT_TRUE(shell.driver.pump_until([&] { return install.answered(); }, std::chrono::seconds(60)));
        EXPECT_EQ(install.reply(), refused("cancelled"));
        EXPECT_EQ(steps(steps_before), (std::vector<std::string>{"database/active", "database/done", "start/active"}));
        EXPECT_EQ(shell.phases().back(), "off");
        EXPECT_EQ(text(saved()), text(c.after));
        const auto status = nlohmann::json::parse(shell.call("welcome", "local_server_status").json);
        EXPECT_EQ(status["installed"], c.installed);
        EXPECT_EQ(status["run"], false);
        EXPECT_FALSE(backend::backend_port(shell.app->state<backend::Backend>()).has_value());
        EXPECT_TRUE(qm::testing::children_of_self().empty()) << "the runtime it started still runs";
        // Whatever the start posted to the main thread has run by now.
        bool drained = false;
        ASSERT_TRUE(shell.app->run_on_main_thread([&] { drained = true; }));
        ASSERT_TRUE(shell.driver.pump_until([&] { return drained; }));
        EXPECT_FALSE(shell.driver.window("live").has_value()) << "a window for a login the cancel made void";
    }
}

TEST_F(Setup, ACancelDuringTheStartEndsItAtTheGateAndASecondInstallWaits) {
    install_standin();
    shell.start();
    struct GateHold {
        explicit GateHold(bring_up::ConnectionGate& gate) : held(gate.gate.lock()) {}
        platform::PoisonLock<std::monostate>::Guard held;
    };
    auto gate = std::make_unique<GateHold>(shell.app->state<bring_up::ConnectionGate>());
    auto first = shell.driver.invoke(CallerSpec{.label = "welcome"}, "local_server_install", R"({"choice":{}})");
    ASSERT_TRUE(shell.driver.pump_until([&] { return steps().size() == 3; }));  // waiting at the gate

    EXPECT_EQ(shell.call("welcome", "local_server_install", R"({"choice":{}})"), refused("正在设置"));
    EXPECT_EQ(shell.call("welcome", "local_server_cancel"), answered("null"));
    gate.reset();
    ASSERT_TRUE(shell.driver.pump_until([&] { return first.answered(); }, std::chrono::seconds(60)));
    EXPECT_EQ(first.reply(), refused("cancelled"));
    // Called off where it waited: it never ran.
    EXPECT_EQ(steps(), (std::vector<std::string>{"database/active", "database/done", "start/active"}));
    EXPECT_EQ(shell.phases().back(), "off");
    EXPECT_FALSE(saved().run);
    EXPECT_FALSE(saved().installed);
    EXPECT_FALSE(backend::backend_port(shell.app->state<backend::Backend>()).has_value());
    bool drained = false;
    ASSERT_TRUE(shell.app->run_on_main_thread([&] { drained = true; }));
    ASSERT_TRUE(shell.driver.pump_until([&] { return drained; }));
    EXPECT_FALSE(shell.driver.window("live").has_value());

    // The flag was released: a third install is taken.
    const Reply third = install(nlohmann::json::object());
    EXPECT_TRUE(third.ok) << third.json;
}

}  // namespace
}  // namespace qm::shell::testing
