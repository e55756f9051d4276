// Setting the home up from the welcome window: the step events, the saved
// owner, the two cancel points and the busy flag. The stand-in runtime is
// the bundled backend where a start has to succeed.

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
    std::vector<std::string> steps() const {
        std::vector<std::string> seen;
        for (const auto& step : shell.payloads("local-server://step")) {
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

TEST_F(Setup, ACancelBeforeTheStartEndsAfterTheDataFolderIsReady) {
    shell.start();
    shell.app->state<ShellState>().cancel_setup = true;
    EXPECT_EQ(run_local_server_setup(*shell.app, records::LocalChoice{}, {}),
              std::unexpected(std::string("cancelled")));
    EXPECT_EQ(steps(), (std::vector<std::string>{"database/active", "database/done"}));
    EXPECT_TRUE(fs::exists(shell.data_dir() / "owner-key"));
    EXPECT_FALSE(fs::exists(shell.state_dir() / "local-server.json"));
}

TEST_F(Setup, ACancelDuringTheStartStopsTheHomeOnceItRunsAndASecondInstallWaits) {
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
    EXPECT_EQ(steps(), (std::vector<std::string>{"database/active", "database/done", "start/active", "start/done"}));
    EXPECT_EQ(shell.phases().back(), "off");
    EXPECT_FALSE(saved().run);
    EXPECT_FALSE(backend::backend_port(shell.app->state<backend::Backend>()).has_value());

    // The flag was released: a third install is taken.
    const Reply third = install(nlohmann::json::object());
    EXPECT_TRUE(third.ok) << third.json;
}

}  // namespace
}  // namespace qm::shell::testing
