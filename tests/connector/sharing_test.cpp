// Sharing the browser or the desktop with a paired home: the argument rules,
// the refusals before and after the dialog, and the command line the
// connector child receives, with a real stand-in child reporting back.

#include <gtest/gtest.h>

#include "connector/computers_window.h"
#include "connector/sharing.h"
#include "connector/supervision.h"
#include "connector_fixture.h"

namespace qm::connector {
namespace {

using namespace testing;
using records::ShareState;

const std::string desktop_generation = hex32('e');
const std::string browser_generation = hex32('d');

nlohmann::json report(const std::string& type, const std::string& generation, const std::string& state) {
    return {{"send", {{"type", type}, {"home_instance_id", "{home_instance_id}"}, {"connector_id", "{connector_id}"},
                      {"generation", generation}, {"state", state}}}};
}

// Rows one and two show that an absent control option counts like false once login is asked for.
// Row four shows that a stop must not carry a task code, even a well-formed one. Row five is 32
// characters long but ends in a capital, so length alone is not enough.
TEST(ShareArguments, BrowserRulesInOrder) {
    const std::string code = hex32('7');
    struct Case {
        bool share;
        std::optional<std::string> task_code;
        std::optional<bool> control, login;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {true, std::nullopt, std::nullopt, true, "开启本站登录前，需要允许本次页面接管"},
        {true, std::nullopt, false, true, "开启本站登录前，需要允许本次页面接管"},
        {true, std::nullopt, true, std::nullopt, "页面接管需要选定任务并输入一次性任务码"},
        {false, code, std::nullopt, std::nullopt, "请输入接管卡生成的一次性任务码"},
        {true, std::string(31, '7') + "A", std::nullopt, std::nullopt, "请输入接管卡生成的一次性任务码"},
        {true, code, true, true, std::nullopt},
        {true, code, std::nullopt, std::nullopt, std::nullopt},
        {false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto request = browser_share_request(kHome, c.share, c.task_code, c.control, c.login);
        if (c.refusal) {
            ASSERT_FALSE(request.has_value());
            EXPECT_EQ(request.error(), *c.refusal);
        } else {
            // The streamed error is evaluated only when the expectation fails, which is just when
            // the request holds an error.
            EXPECT_TRUE(request.has_value()) << request.error();
        }
    }
    // A desktop stop never carries control.
    EXPECT_FALSE(desktop_share_request(kHome, false, true).allow_control);
    // The same argument survives on a start, so it is the share flag that clears it above.
    EXPECT_TRUE(desktop_share_request(kHome, true, true).allow_control);
}

// Each test begins with one paired computer online, both its shares idle and their generations
// known. Commands go through the driver as the window would send them; record, set_record and
// lines look behind the reply.
class SharingTest : public ::testing::Test {
protected:
    ConnectorApp fixture;
    const CallerSpec computers{.label = "computers"};

    void SetUp() override {
        ASSERT_TRUE(open_computers_window(*fixture.app));
        // The online status has to be sent first, because preview reports are dropped until the
        // connector is online. Only desktop_preview_start has a scripted answer, so a share that
        // is told to stop stays in stopping for the test to see.
        fixture.scenario(
            {{"connect",
              {{"steps",
                {{{"send", {{"type", "status"}, {"home_instance_id", "{home_instance_id}"},
                            {"connector_id", "{connector_id}"}, {"state", "online"}}}},
                 report("desktop_preview", desktop_generation, "idle"), report("browser_preview", browser_generation, "idle")}},
               {"on_line", {{"desktop_preview_start", {report("desktop_preview", "{generation}", "sharing_with_control")}}}}}}});
        fixture.pair(registration_for(kHome));
        auto runtime = locate_connector_runtime(*fixture.app).value();
        {
            // The operation lock is held while the connector starts and is released at the closing
            // brace, before the wait below.
            auto operation = fixture.manager().operation.lock();
            ASSERT_TRUE(start_connector(*fixture.app, registration_for(kHome), runtime, fixture.connections()));
        }
        // Having both generations shows that the online status and both idle reports were applied.
        // Without this wait a test could send a command before there is a share to start.
        ASSERT_TRUE(fixture.wait_for_entry(kHome, [](const ConnectorEntry& e) {
            return e.desktop_share.generation && e.browser_share.generation;
        }));
    }

    // Blocks until the reply, so any dialog the command opens needs its answer queued beforehand.
    // A missing reply is recorded as a failure and becomes a default Reply, since ASSERT macros
    // cannot be used in a function that returns a value.
    Reply call(const std::string& command, const nlohmann::json& args) {
        auto reply = fixture.driver.call(computers, command, args.dump(), 60s);
        EXPECT_TRUE(reply.has_value()) << command;
        return reply.value_or(Reply{});
    }
    static Reply refused(const std::string& text) { return {false, framework::json_string(text)}; }
    // Returns a copy taken under the lock, so callers can compare it after the lock is gone.
    ShareRecord record(bool desktop, const std::string& home = kHome) {
        auto state = fixture.manager().state.lock();
        const auto& entry = state->connectors.at(home);
        return desktop ? entry.desktop_share : entry.browser_share;
    }
    // Writes the state directly, past the rules for reports, and leaves the generation as it was.
    void set_record(bool desktop, std::uint8_t value) {
        auto state = fixture.manager().state.lock();
        auto& entry = state->connectors.at(kHome);
        (desktop ? entry.desktop_share : entry.browser_share).state = value;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> raw;
        for (const auto& e : fixture.child_events("line")) raw.push_back(e["raw"]);
        return raw;
    }
    // The child logs a line once it has read it, a moment after our write.
    std::vector<std::string> lines_once(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (lines().size() < count && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        // After the deadline this returns whatever has arrived, so too few lines show up in the
        // caller's comparison instead of as a hang.
        return lines();
    }
};

TEST_F(SharingTest, AnApprovedTakeoverReachesTheChildAndItsReportFollows) {
    fixture.driver.answer_dialog(accept());
    EXPECT_EQ(call("computer_desktop_share", {{"registrationId", kHome}, {"share", true}, {"allowControl", true}}),
              (Reply{true, "null"}));
    // Read after the call has returned: the dialog was answered from the queue, and the driver
    // keeps what it showed.
    const auto dialog = std::get<framework::ConfirmDialog>(fixture.driver.dialogs_shown().at(0));
    EXPECT_EQ(dialog.title, "允许一次桌面接管");
    EXPECT_EQ(dialog.ok_label, "允许并选择显示器");
    EXPECT_TRUE(dialog.message.starts_with("家：https://home.example\n电脑：书房电脑\n\n你即将为这个家的配对人开放一次桌面接管"));
    // The whole line is compared, with its key order and closing newline. The generation is the
    // one the child gave in its idle report, which ties the command to that share.
    EXPECT_EQ(lines_once(1), (std::vector<std::string>{R"({"allow_control":true,"generation":")" + desktop_generation +
                                                 R"(","type":"desktop_preview_start"})" "\n"}));
    EXPECT_TRUE(fixture.wait_for_entry(kHome, [](const ConnectorEntry& e) {
        return e.desktop_share.state == static_cast<std::uint8_t>(ShareState::sharing_with_control);
    })) << "the child's report was applied after the desktop set starting_with_control";

    // Now the desktop is busy, and stopping it sends the stop.
    EXPECT_EQ(call("computer_desktop_share", {{"registrationId", kHome}, {"share", true}}),
              refused("这块画面已有分享正在处理"));
    // Asks for control along with the stop; the line checked below carries no allow_control.
    EXPECT_EQ(call("computer_desktop_share", {{"registrationId", kHome}, {"share", false}, {"allowControl", true}}),
              (Reply{true, "null"}));
    // The reply comes without waiting for the child to confirm, so the share is still stopping
    // here and not idle.
    EXPECT_EQ(record(true).state, static_cast<std::uint8_t>(ShareState::stopping));
    EXPECT_EQ(lines_once(2).back(), R"({"generation":")" + desktop_generation + R"(","type":"desktop_preview_stop"})" "\n");
    EXPECT_EQ(fixture.driver.dialogs_shown().size(), 1u) << "a stop asks nothing";
}

TEST_F(SharingTest, RefusalsBeforeTheDialog) {
    // Stops of an idle, stopping or unavailable share answer null and send nothing.
    for (const std::uint8_t state : {0, 6, 7}) {
        set_record(false, state);
        EXPECT_EQ(call("computer_browser_share", {{"registrationId", kHome}, {"share", false}}), (Reply{true, "null"}));
    }
    // The state that let a stop answer null just now refuses a new start.
    set_record(false, 6);
    EXPECT_EQ(call("computer_browser_share", {{"registrationId", kHome}, {"share", true}}),
              refused("这块画面已有分享正在处理"));
    // The browser share is still stopping, yet the refusal is about login: the argument rules are
    // checked before the state of the share.
    EXPECT_EQ(call("computer_browser_share", {{"registrationId", kHome}, {"share", true}, {"allowLogin", true}}),
              refused("开启本站登录前，需要允许本次页面接管"));
    // Nothing has been paired or started for kHome2 at this point.
    EXPECT_EQ(call("computer_desktop_share", {{"registrationId", kHome2}, {"share", true}}),
              refused("电脑配对已移除或停用"));
    {
        // Another computer's desktop takeover that is stopping still holds the one takeover.
        auto state = fixture.manager().state.lock();
        // Added by hand without a child, since the check needs just the entry's state.
        state->connectors[kHome2] =
            ConnectorEntry{.child = nullptr, .status = ConnectorStatus::online, .start_number = 0};
        state->connectors[kHome2].desktop_share = {desktop_generation, 6};
    }
    // This computer's own desktop share is idle, so the refusal can come only from the entry added
    // above.
    EXPECT_EQ(call("computer_desktop_share", {{"registrationId", kHome}, {"share", true}, {"allowControl", true}}),
              refused("本机已有一处桌面接管授权，请先停止那次分享"));
    EXPECT_TRUE(fixture.driver.dialogs_shown().empty());
    EXPECT_TRUE(lines().empty());

    // A read-only desktop share is not limited by it; declining changes nothing.
    fixture.driver.answer_dialog(decline());
    // The other computer's takeover is still in place, but without allowControl the request gets
    // as far as the dialog.
    EXPECT_EQ(call("computer_desktop_share", {{"registrationId", kHome}, {"share", true}}), refused("已取消分享"));
    EXPECT_EQ(std::get<framework::ConfirmDialog>(fixture.driver.dialogs_shown().at(0)).title, "只读分享显示器");
    EXPECT_EQ(record(true).state, 0);

    // Not online: a start is refused, a stop answers null.
    {
        auto state = fixture.manager().state.lock();
        // The child is still running; just the recorded status changes, which is enough to refuse
        // a start.
        state->connectors.at(kHome).status = ConnectorStatus::connecting;
    }
    EXPECT_EQ(call("computer_desktop_share", {{"registrationId", kHome}, {"share", true}}),
              refused("电脑尚未连接，或当前连接器版本不支持分享"));
    EXPECT_EQ(call("computer_desktop_share", {{"registrationId", kHome}, {"share", false}}), (Reply{true, "null"}));
    EXPECT_TRUE(lines().empty());
}

TEST_F(SharingTest, ChangesWhileTheDialogIsOpenAreCaughtAfterIt) {
    struct Case {
        const char* what;
        // Runs while the dialog is open, after the first checks have passed.
        std::function<void()> change;
        std::string refusal;
    };
    const Case cases[] = {
        {"a new generation",
         [&] {
             auto state = fixture.manager().state.lock();
             state->connectors.at(kHome).browser_share.generation = hex32('f');
         },
         "连接已变化，请重新确认"},
        {"the connector went offline",
         [&] {
             auto state = fixture.manager().state.lock();
             state->connectors.at(kHome).status = ConnectorStatus::disconnected;
         },
         "连接已变化，请重新确认"},
        {"the application began to exit", [&] { fixture.manager().exiting = true; }, "连接已变化，请重新确认"},
        {"the window moved to another page",
         [&] { ASSERT_TRUE(fixture.driver.navigate("computers", "app://localhost/computers.html?x")); },
         "只有本机电脑设置窗口可以使用此操作"},
    };
    for (const auto& c : cases) {
        // invoke returns at once with a pending reply, unlike the call helper, which leaves room
        // to act between the opening of the dialog and its answer.
        auto pending = fixture.driver.invoke(computers, "computer_browser_share",
                                             nlohmann::json{{"registrationId", kHome}, {"share", true}}.dump());
        // Waiting for the dialog proves that the earlier checks passed, so the refusal must come
        // from the later ones.
        ASSERT_TRUE(fixture.driver.pump_until([&] { return fixture.driver.open_dialog_count() == 1; }, 30s)) << c.what;
        c.change();
        // The answer is yes, so the refusal cannot be the one for a declined dialog. The change
        // must come before it, or the share would go ahead.
        fixture.driver.answer_dialog(accept());
        ASSERT_TRUE(fixture.driver.pump_until([&] { return pending.answered(); }, 30s)) << c.what;
        EXPECT_EQ(pending.reply(), refused(c.refusal)) << c.what;
        // Put things back for the next case.
        fixture.manager().exiting = false;
        {
            auto state = fixture.manager().state.lock();
            state->connectors.at(kHome).status = ConnectorStatus::online;
            // Without this the next case would start from the changed generation. Everything is
            // restored each time, whichever case ran.
            state->connectors.at(kHome).browser_share.generation = browser_generation;
        }
        fixture.driver.navigate("computers", "app://localhost/computers.html");
    }
    EXPECT_TRUE(lines().empty()) << "no command was sent";
    // The refused starts also left the share idle; it was not marked as starting.
    EXPECT_EQ(record(false).state, 0);
}

}  // namespace
}  // namespace qm::connector
