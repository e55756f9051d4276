// The computers window: which windows may use the connector's commands, how
// the window opens, and the list, removal, pairing link and task browser
// commands through the command layer.

#include <gtest/gtest.h>

#include "connector/computers_window.h"
#include "connector/credentials.h"
#include "connector/supervision.h"
#include "connector_fixture.h"

namespace qm::connector {
namespace {

using namespace testing;

// Without a url the caller's address stays unset, the case in which the guards cannot tell which
// page is asking. A url that does not parse throws here, so a mistake in a table cannot pass for a
// refusal.
framework::Caller caller(std::string label, std::optional<std::string> url) {
    framework::Caller c;
    c.label = std::move(label);
    if (url) c.url = net::Url::parse(*url).value();
    return c;
}

// Checks the guard in front of the window's commands directly, without the command layer: label,
// origin and path must all match, and nothing may follow the path.
TEST(ComputersGuard, OnlyTheComputersPageWithoutQueryOrFragment) {
    const std::string refused = "只有本机电脑设置窗口可以使用此操作";
    // An empty refusal means the caller is let through; otherwise it holds the exact text the
    // guard must answer with.
    struct Case {
        const char* label;
        std::optional<std::string> url;
        std::optional<std::string> refusal;
    };
    // The first two addresses are the same page under both forms an app page can have. A bare "?"
    // or "#" is refused too, since an empty query or fragment is not the same as none. The last
    // case shows the order: without a readable address the answer is about the address, even for a
    // wrong label.
    const Case cases[] = {
        {"computers", "app://localhost/computers.html", std::nullopt},
        {"computers", "http://app.localhost/computers.html", std::nullopt},
        {"computers", "app://localhost/computers.html?", refused},
        {"computers", "app://localhost/computers.html?x=1", refused},
        {"computers", "app://localhost/computers.html#", refused},
        {"computers", "app://localhost/computers.htm", refused},
        {"computers", "http://127.0.0.1:4100/computers.html", refused},
        {"computers", std::nullopt, "无法核对本机设置窗口"},
        {"prefs", "app://localhost/computers.html", refused},
        {"prefs", "app://localhost/shell/index.html", refused},
        {"Computers", "app://localhost/computers.html", refused},
        {"live", std::nullopt, "无法核对本机设置窗口"},
    };
    for (const auto& c : cases) {
        const auto verdict = require_computers_window(caller(c.label, c.url));
        if (c.refusal)
            EXPECT_EQ(verdict.error(), *c.refusal) << c.label << " " << c.url.value_or("-");
        else
            EXPECT_TRUE(verdict.has_value()) << c.label << " " << c.url.value_or("-");
    }
}

// The guard for opening the window looks in the other order: first the label, then the address. It
// also lets a query and a fragment pass, which the guard for the window's own commands does not.
TEST(ComputersOpenGuard, OnlyThePreferencesPageAndTheLabelFirst) {
    const std::string refused = "只有本机偏好设置可以打开电脑设置";
    struct Case {
        const char* label;
        std::optional<std::string> url;
        std::optional<std::string> refusal;
    };
    // "welcome" gets the same answer with and without an address, while "prefs" without one gets
    // the answer about the address. Together they show that the label is settled first.
    const Case cases[] = {
        {"prefs", "app://localhost/shell/index.html", std::nullopt},
        {"prefs", "app://localhost/shell/index.html?tab=x#y", std::nullopt},
        {"prefs", "app://localhost/shell/other.html", refused},
        {"prefs", "http://127.0.0.1:4100/shell/index.html", refused},
        {"prefs", std::nullopt, "无法核对本机设置窗口"},
        {"welcome", "app://localhost/shell/index.html", refused},
        {"welcome", std::nullopt, refused},  // the URL is not read for another label
        {"computers", "app://localhost/computers.html", refused},
    };
    for (const auto& c : cases) {
        const auto verdict = check_computers_open_caller(caller(c.label, c.url));
        if (c.refusal)
            EXPECT_EQ(verdict.error(), *c.refusal) << c.label;
        else
            EXPECT_TRUE(verdict.has_value()) << c.label;
    }
}

// Sends commands as a page would, through the driver, so that the guard, the reading of arguments
// and the form of the reply are tested together.
class WindowCommandsTest : public ::testing::Test {
protected:
    ConnectorApp fixture;
    // A caller that passes the guard. Tests that want a refusal by the guard make a caller of
    // their own.
    const CallerSpec computers{.label = "computers", .url = "app://localhost/computers.html"};

    // A call that gets no reply within 60 seconds fails the test with the command's name and gives
    // an empty Reply, so the comparison at the call site still runs. Without arguments an empty
    // object is sent.
    Reply call(const CallerSpec& who, const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        auto reply = fixture.driver.call(who, command, args.dump(), 60s);
        EXPECT_TRUE(reply.has_value()) << command;
        return reply.value_or(Reply{});
    }
    // The form of a refused command: not ok, with the text encoded as a JSON string, quotes
    // included.
    static Reply refused(const std::string& text) { return {false, framework::json_string(text)}; }
};

TEST_F(WindowCommandsTest, OpeningTheWindowFromThePreferences) {
    const CallerSpec prefs{.label = "prefs", .url = "app://localhost/shell/index.html?x"};
    // The caller's address carries a query, which this guard allows. The window still opens on its
    // own fixed page, without it.
    EXPECT_EQ(call(prefs, "computers_open"), (Reply{true, "null"}));
    const auto window = fixture.driver.window("computers");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->url, "app://localhost/computers.html");
    EXPECT_EQ(window->title, "连接的电脑");
    EXPECT_EQ(window->width, 760);
    EXPECT_EQ(window->height, 760);
    // The smallest width equals the opening width, so the window can only grow sideways, while its
    // height may shrink from 760 to 600.
    EXPECT_EQ(window->min_width, 760);
    EXPECT_EQ(window->min_height, 600);
    // Again: the same window, shown and focused.
    EXPECT_EQ(call(prefs, "computers_open"), (Reply{true, "null"}));
    // The calling preferences page is only a caller here, not a window of the driver, so a single
    // label means that the second call opened nothing.
    EXPECT_EQ(fixture.driver.window_labels().size(), 1u);
    EXPECT_TRUE(fixture.driver.window("computers")->focused);
    EXPECT_FALSE(fixture.driver.navigate("computers", "https://example.com/")) << "an app window stays on app pages";
    // With an unreadable address and a wrong label the answer is about the label, as in the
    // guard's own test.
    EXPECT_EQ(call({.label = "welcome", .url_unreadable = true}, "computers_open"),
              refused("只有本机偏好设置可以打开电脑设置"));
}

TEST_F(WindowCommandsTest, SmallCommandsAfterTheGuard) {
    // No link waiting is an ordinary result, null with success, not an error.
    EXPECT_EQ(call(computers, "pair_link_take"), (Reply{true, "null"}));
    {
        // The block gives the link's lock back before the next call, which has to take it to hand
        // the link out.
        auto link = fixture.app->state<shell::ShellState>().pending_pair_link.lock();
        *link = shell::PairLink{"https://home.example", "ABCD"};
    }
    EXPECT_EQ(call(computers, "pair_link_take"), (Reply{true, R"({"code":"ABCD","server":"https://home.example"})"}));
    // Taking the link also clears it, so one link cannot start two pairings.
    EXPECT_EQ(call(computers, "pair_link_take"), (Reply{true, "null"}));
    EXPECT_EQ(call(computers, "task_browser_enabled"), (Reply{true, "null"}));
    // Turning it off is refused like turning it on: the refusal depends on the system and not on
    // the value asked for.
    EXPECT_EQ(call(computers, "task_browser_set", {{"enabled", true}}), refused("当前系统暂不支持任务浏览器"));
    EXPECT_EQ(call(computers, "task_browser_set", {{"enabled", false}}), refused("当前系统暂不支持任务浏览器"));
    // The missing argument is reported instead of the refusal seen above, so the arguments are
    // read before the system's support is looked at.
    EXPECT_TRUE(call(computers, "task_browser_set").json.find("invalid args `enabled`") != std::string::npos);
    const CallerSpec prefs{.label = "prefs", .url = "app://localhost/shell/index.html"};
    // The same request as above, but from the preferences: the guard's text comes back and not the
    // one about the system, so the guard answers first.
    EXPECT_EQ(call(prefs, "task_browser_set", {{"enabled", true}}), refused("只有本机电脑设置窗口可以使用此操作"));
    EXPECT_EQ(call(prefs, "computers_get"), refused("只有本机电脑设置窗口可以使用此操作"));
}

// Follows one computer from an empty list through a declined and an accepted removal back to an
// empty list, with its connector running at the time of the second.
TEST_F(WindowCommandsTest, ListAndRemoval) {
    EXPECT_EQ(call(computers, "computers_get"), (Reply{true, R"({"computers":[],"autoPairing":null})"}));
    EXPECT_EQ(call(computers, "computer_remove", {{"registrationId", kHome}}), (Reply{true, "null"}))
        << "no such registration: no dialog";
    // The dialog checked further down as the first one shown therefore belongs to the declined
    // removal.
    EXPECT_TRUE(fixture.driver.dialogs_shown().empty());

    auto r = registration_for(kHome);
    fixture.pair(r);
    const auto credential = private_credential_path(fixture.secrets(), credential_identity(r)).value();
    // The answer is laid down before the call, because the command does not reply until its dialog
    // has been answered.
    fixture.driver.answer_dialog(decline());
    EXPECT_EQ(call(computers, "computer_remove", {{"registrationId", kHome}}), refused("已取消移除"));
    // A declined removal changes nothing on disk.
    EXPECT_TRUE(fs::exists(credential));
    // std::get throws if another kind of dialog was shown, so this checks the kind as well as the
    // texts.
    const auto dialog = std::get<framework::ConfirmDialog>(fixture.driver.dialogs_shown().at(0));
    EXPECT_EQ(dialog.title, "移除这台电脑的连接");
    EXPECT_EQ(dialog.message, "家：https://home.example\n电脑：书房电脑\n\n立即停止这台电脑向这个家的连接，并删除本机保存的电脑凭据。家里的登记可由所有者另行移除。");
    EXPECT_EQ(dialog.ok_label, "停止并移除");

    // The connector is scripted and started only now, so that the accepted removal meets a running
    // child.
    fixture.scenario({{"connect", {{"steps", {{{"send", {{"type", "status"}, {"home_instance_id", "{home_instance_id}"},
                                                         {"connector_id", "{connector_id}"}, {"state", "online"}}}}}}}}});
    {
        auto runtime = locate_connector_runtime(*fixture.app).value();
        // Both locals end with the block, so the operation lock is free again before the commands
        // below run.
        auto operation = fixture.manager().operation.lock();
        ASSERT_TRUE(start_connector(*fixture.app, r, runtime, fixture.connections()));
    }
    ASSERT_TRUE(fixture.wait_for_entry(kHome, [](const ConnectorEntry& e) {
        return e.status == ConnectorStatus::online;
    }));
    // The list combines the saved registration with the live entry: the state shown is the one the
    // child has just reported.
    EXPECT_NE(call(computers, "computers_get").json.find(R"("state":"online")"), std::string::npos);

    fixture.driver.answer_dialog(accept());
    // The checks that follow do not wait: by the time the command has replied, the child is
    // stopped and the credential, the entry and the registration are gone.
    EXPECT_EQ(call(computers, "computer_remove", {{"registrationId", kHome}}), (Reply{true, "null"}));
    EXPECT_FALSE(fs::exists(credential));
    EXPECT_TRUE(children_of_self().empty()) << "the connector was stopped";
    {
        auto state = fixture.manager().state.lock();
        EXPECT_TRUE(state->connectors.empty());
    }
    const auto saved = records::parse_registrations_config(read_file(fixture.connections() / "registrations.json"));
    EXPECT_TRUE(saved->registrations.empty());
    // The home's id stays behind with the word "removed" although its registration is gone, so the
    // file still tells a removed home from one never paired.
    EXPECT_EQ(saved->auto_pair_blocked.at(kHome), "removed");
    EXPECT_EQ(call(computers, "computers_get"), (Reply{true, R"({"computers":[],"autoPairing":null})"}));
}

// The caller is the right window, so the refusal comes from the identifier and not from the guard.
// The pairing preview gets a valid origin for the same reason.
TEST(WindowCommandsPublic, TheListIsRefusedUnderThePublicIdentifierAndNoFileIsTouched) {
    ConnectorApp fixture(std::string(main::public_identifier));
    const CallerSpec computers{.label = "computers", .url = "app://localhost/computers.html"};
    EXPECT_EQ(fixture.driver.call(computers, "computers_get"),
              (Reply{false, framework::json_string("应用通道与本机秘密存储不一致，未启动电脑连接")}));
    EXPECT_EQ(fixture.driver.call(computers, "computer_pair_preview", R"({"origin":"https://home.example"})"),
              (Reply{false, framework::json_string("应用通道与本机秘密存储不一致，未启动电脑连接")}));
    // Neither command may create the data folder on its way to the refusal.
    EXPECT_FALSE(fs::exists(fixture.data_dir()));
}

}  // namespace
}  // namespace qm::connector
