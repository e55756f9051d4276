// The server list commands and the links out, each with its refusals: what
// is saved, what the live window shows, and what reaches the system's opener.

#include <gtest/gtest.h>

#include "bring_up/bring_up.h"
#include "live/live_address.h"
#include "places/state_files.h"
#include "records/place_records.h"
#include "shell/server_commands.h"
#include "shell_app.h"

namespace qm::shell::testing {
namespace {

using framework::headless::OpenerCall;
using records::LocalState;
using records::ServerList;

struct ServerCommands : ::testing::Test {
    ShellApp shell;

    void SetUp() override { shell.start(); }
    void TearDown() override {
        EXPECT_TRUE(shell.driver.pump_until([] { return bring_up::backend_threads_running() == 0; }));
    }
    Reply call(const std::string& command, const nlohmann::json& args) {
        return shell.call("welcome", command, args.dump());
    }
    ServerList list() const { return places::load_server_list(shell.state_dir()); }
    std::string live_url() const { return live::live_address_url(shell.app->state<live::LiveAddress>()); }
    std::size_t remote_grants() const {
        std::size_t n = 0;
        for (const auto& c : shell.app->capabilities()) n += c.identifier.starts_with("dev-live-") ? 1 : 0;
        return n;
    }
    std::string live_window_url() {
        shell.driver.pump();
        auto live = shell.driver.window("live");
        return live ? live->url : "<none>";
    }
};

TEST_F(ServerCommands, ChoosingARemoteHomeSavesItNormalisedAndShowsIt) {
    EXPECT_EQ(call("server_choose", {{"server", "https://Team.Example/some/path"}, {"page", "/org/a?b=1#c"}}),
              answered("null"));
    EXPECT_EQ(list(), (ServerList{"https://team.example", {"https://team.example"}}));
    EXPECT_EQ(live_url(), "https://team.example");
    EXPECT_EQ(live_window_url(), "https://team.example/org/a?b=1#c");
    EXPECT_EQ(remote_grants(), 1u);

    EXPECT_EQ(call("server_choose", {{"server", "https://other.example"}}), answered("null"));
    EXPECT_EQ(call("server_choose", {{"server", "https://team.example"}}), answered("null"));
    EXPECT_EQ(list(), (ServerList{"https://team.example", {"https://team.example", "https://other.example"}}));
    EXPECT_EQ(live_window_url(), "https://team.example/");
}

TEST_F(ServerCommands, ChoosingRefusesBadAddressesPagesAndAFullList) {
    struct Case {
        nlohmann::json args;
        const char* answer;
    } cases[] = {
        {{{"server", "http://team.example"}}, "只能打开 https 地址，或这台电脑上的 http 地址"},
        {{{"server", "ftp://team.example"}}, "只能打开 https 地址，或这台电脑上的 http 地址"},
        {{{"server", "https://a.example"}, {"page", "//x"}}, "页面地址不对"},
        {{{"server", "https://a.example"}, {"page", "x"}}, "页面地址不对"},
        {{{"server", "https://a.example"}, {"page", ""}}, "页面地址不对"},
        {{{"server", "https://a.example"}, {"page", "/a\\b"}}, "页面地址不对"},
        {{{"server", "https://a.example"}, {"page", "/" + std::string(512, 'p')}}, "页面地址不对"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(call("server_choose", c.args), refused(c.answer));
    }
    EXPECT_EQ(call("server_choose", {{"server", "https://a.example"}, {"page", "/" + std::string(511, 'p')}}),
              answered("null"));

    ServerList full;
    for (int i = 0; i < 50; ++i) full.servers.push_back("https://h" + std::to_string(i) + ".example");
    ASSERT_TRUE(places::store_server_list(shell.state_dir(), full));
    EXPECT_EQ(call("server_choose", {{"server", "https://new.example"}}), refused("列表里的服务太多了，先移除一些"));
    EXPECT_EQ(call("server_choose", {{"server", "https://h7.example"}}), answered("null"));
    EXPECT_EQ(list().current, "https://h7.example");
}

TEST_F(ServerCommands, ALoopbackHomeThatIsNotTheLocalOneIsShownDirectlyAndARefusedPageLeavesNothingStale) {
    EXPECT_EQ(call("server_choose", {{"server", "http://127.0.0.1:5000"}, {"page", "/a"}}), answered("null"));
    EXPECT_EQ(live_url(), "http://127.0.0.1:5000");
    EXPECT_EQ(live::live_address_port(shell.app->state<live::LiveAddress>()), 0);
    EXPECT_EQ(remote_grants(), 0u);

    EXPECT_EQ(call("server_choose", {{"server", "http://localhost:6000"}, {"page", "//evil"}}),
              refused("页面地址不对"));
    EXPECT_EQ(live_url(), "http://127.0.0.1:5000");
    EXPECT_EQ(list().current, "http://localhost:6000");  // the choice itself was saved first
}

TEST_F(ServerCommands, TheInstalledLocalHomeIsStartedWhenItDoesNotRun) {
    LocalState state;
    state.installed = true;
    ASSERT_TRUE(places::save_local_state(shell.state_dir(), state));
    EXPECT_EQ(call("server_choose", {{"server", "http://localhost:9999"}, {"page", "//ignored"}}), answered("null"));
    EXPECT_EQ(live_url(), "");
    EXPECT_EQ(list().current, "http://localhost:9999");
}

TEST_F(ServerCommands, RemovingTheHomeShownClosesTheLiveWindow) {
    ASSERT_EQ(call("server_choose", {{"server", "https://b.example"}}), answered("null"));
    ASSERT_EQ(call("server_choose", {{"server", "https://a.example"}}), answered("null"));
    ASSERT_NE(live_window_url(), "<none>");

    EXPECT_EQ(call("server_remove", {{"server", "https://b.example"}}), answered("null"));
    EXPECT_EQ(list(), (ServerList{"https://a.example", {"https://a.example"}}));
    EXPECT_EQ(live_url(), "https://a.example");

    EXPECT_EQ(call("server_remove", {{"server", "not an address"}}), answered("null"));
    EXPECT_EQ(list(), (ServerList{"https://a.example", {"https://a.example"}}));

    EXPECT_EQ(call("server_remove", {{"server", "https://A.example/x"}}), answered("null"));
    EXPECT_EQ(list(), ServerList{});
    EXPECT_EQ(live_url(), "");
    EXPECT_EQ(live_window_url(), "<none>");
}

TEST_F(ServerCommands, SigningOutActsOnlyOnTheHomeShown) {
    ASSERT_EQ(call("server_choose", {{"server", "https://a.example"}}), answered("null"));
    ASSERT_NE(live_window_url(), "<none>");
    for (const char* other : {"https://b.example", "nonsense"})
        EXPECT_EQ(call("server_sign_out", {{"server", other}}), answered("null"));
    shell.driver.pump();
    EXPECT_TRUE(shell.driver.window("live")->evaluated.empty());

    EXPECT_EQ(call("server_sign_out", {{"server", "https://a.example/"}}), answered("null"));
    shell.driver.pump();
    EXPECT_EQ(shell.driver.window("live")->evaluated,
              (std::vector<std::string>{
                  "fetch('/api/auth/sign-out',{method:'POST'}).finally(()=>location.replace('/login'))"}));
    EXPECT_EQ(list().servers.size(), 1u);
}

TEST_F(ServerCommands, OnlyWebAddressesAreOpenedOutside) {
    struct Case {
        const char* url;
        std::optional<std::string> refusal;
    } cases[] = {
        {"https://anywhere.example/a?b", std::nullopt},
        {"http://192.0.2.1:8080/", std::nullopt},
        {"mailto:a@example.com", "只能打开网页地址"},
        {"file:///etc/passwd", "只能打开网页地址"},
        {"javascript:alert(1)", "只能打开网页地址"},
        {"not a url", "地址不对"},
    };
    std::vector<OpenerCall> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Reply reply = call("open_external", {{"url", c.url}});
        if (c.refusal) {
            EXPECT_EQ(reply, refused(*c.refusal));
        } else {
            EXPECT_EQ(reply, answered("null"));
            expected.push_back({OpenerCall::Kind::open, c.url});
        }
    }
    EXPECT_EQ(shell.driver.opener_calls(), expected);

    shell.driver.set_opener_failure("xdg-open is not installed");
    EXPECT_EQ(call("open_external", {{"url", "https://a.example/"}}), refused("xdg-open is not installed"));
}

TEST_F(ServerCommands, OnlyTheApplicationsOwnDataIsShown) {
    const fs::path data = shell.data_dir();
    fs::create_directories(data / "backups");
    qm::testing::write_file(data / "backups" / "quillmar-1.tar.gz", "x");
    fs::create_directories(data.string() + "2");
    fs::create_symlink(shell.root.path(), data / "escape");
    struct Case {
        std::string path;
        std::optional<std::string> refusal;
    } cases[] = {
        {data.string(), std::nullopt},
        {(data / "backups").string(), std::nullopt},
        {(data / "backups" / "quillmar-1.tar.gz").string(), std::nullopt},
        {(data / "backups" / ".." / "..").string(), "只能显示 App 自己的数据"},
        {data.string() + "2", "只能显示 App 自己的数据"},
        {(data / "escape").string(), "只能显示 App 自己的数据"},
        {(data / "logs").string(), "没有这个文件夹"},
        {"", "没有这个文件夹"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply reply = call("reveal_folder", {{"path", c.path}});
        EXPECT_EQ(reply, c.refusal ? refused(*c.refusal) : answered("null"));
    }
    EXPECT_EQ(shell.driver.opener_calls(),
              (std::vector<OpenerCall>{{OpenerCall::Kind::open, data.string()},
                                       {OpenerCall::Kind::open, (data / "backups").string()},
                                       {OpenerCall::Kind::reveal, (data / "backups" / "quillmar-1.tar.gz").string()}}));
}

TEST_F(ServerCommands, TailscalePagesOpenInTheBrowser) {
    for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"page", "app"}}, nlohmann::json{{"page", "https"}},
                             nlohmann::json{{"page", "other"}}})
        EXPECT_EQ(call("tailscale_open", args), answered("null"));
    const std::string download = "https://tailscale.com/download";
    EXPECT_EQ(shell.driver.opener_calls(), (std::vector<OpenerCall>{{OpenerCall::Kind::open, download},
                                                                    {OpenerCall::Kind::open, download},
                                                                    {OpenerCall::Kind::open, "https://login.tailscale.com/admin/dns"},
                                                                    {OpenerCall::Kind::open, download}}));
}

TEST_F(ServerCommands, EveryCommandIsRefusedToOtherWindows) {
    for (const char* command :
         {"server_choose", "server_remove", "server_sign_out", "open_external", "reveal_folder", "tailscale_open",
          "local_server_backup", "local_server_backups_set", "local_server_erase", "local_server_diagnostics",
          "local_server_start", "local_server_install"}) {
        SCOPED_TRACE(command);
        auto reply = shell.driver.call(CallerSpec{.label = "live", .url = "http://127.0.0.1:4100/"}, command,
                                       R"({"server":"https://a.example","url":"https://a.example","path":"/",
                                           "nightly":true,"choice":{}})");
        EXPECT_EQ(reply, refused("这个窗口不能使用宿主命令"));
    }
    EXPECT_TRUE(shell.driver.opener_calls().empty());
    EXPECT_FALSE(fs::exists(shell.state_dir() / "servers.json"));
}

}  // namespace
}  // namespace qm::shell::testing
