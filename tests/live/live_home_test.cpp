// Showing a remote home in the live window.

#include <gtest/gtest.h>

#include "live/live_address.h"
#include "live/live_home.h"
#include "shell/shell_app.h"

namespace qm::live {
namespace {

namespace fs = std::filesystem;
using framework::App;
using shell::testing::answered;
using shell::testing::refused;
using shell::testing::ShellApp;

TEST(PagePath, AbsentIsTheRootAndOnlyPlainAbsolutePathsPass) {
    struct Case {
        std::optional<std::string> page;
        bool passes;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {"/", true},
        {"/org/a/home?x=1#top", true},
        {"/" + std::string(511, 'a'), true},
        {"/" + std::string(510, 'a'), true},
        {"/" + std::string(512, 'a'), false},
        {"", false},
        {"x", false},
        {"//x", false},
        {"//", false},
        {"/a\\b", false},
        {"/a\nb", false},
        {"/a\rb", false},
        {" /", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page.value_or("(none)").substr(0, 40));
        const auto checked = check_page_path(c.page);
        if (c.passes) {
            EXPECT_EQ(checked, c.page.value_or("/"));
        } else {
            EXPECT_EQ(checked, std::unexpected(std::string("页面地址不对")));
        }
    }
}

TEST(RemoteCapabilityId, EveryOtherCharacterBecomesOneDash) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://home.example", "dev-live-https---home-example"},
        {"https://home.example:8443", "dev-live-https---home-example-8443"},
        {"https://xn--bcher-kva.example", "dev-live-https---xn--bcher-kva-example"},
        {"https://\xC3\xA4.example", "dev-live-https-----example"},       // two-byte character
        {"https://\xE2\x82\xAC\xF0\x9F\x8F\xA0", "dev-live-https-----"},  // three and four bytes
    };
    for (const auto& [url, id] : cases) EXPECT_EQ(remote_live_capability_id(url), id) << url;
}

struct ShowLiveAddress : ::testing::Test {
    ShellApp shell;
    void SetUp() override { shell.start(); }
    std::string live_url() { return live_address_url(shell.app->state<LiveAddress>()); }
    std::uint16_t live_port() { return live_address_port(shell.app->state<LiveAddress>()); }
    std::vector<framework::Capability> live_grants() {
        std::vector<framework::Capability> found;
        for (auto& c : shell.app->capabilities())
            if (c.identifier.starts_with("dev-live-")) found.push_back(c);
        return found;
    }
};

TEST_F(ShowLiveAddress, RecordsTheHomeGrantsItsOriginAndOpensTheLiveWindow) {
    live_address_set_local(shell.app->state<LiveAddress>(), 4100);
    ASSERT_TRUE(show_live_address(*shell.app, "  HTTPS://Home.Example:443/ignored/path?q  "));
    EXPECT_EQ(live_url(), "https://home.example");
    EXPECT_EQ(live_port(), 0);
    const std::vector<framework::Capability> grant = {{
        .identifier = "dev-live-https---home-example",
        .description = "",
        .windows = {"live"},
        .remote_urls = {"https://home.example/*"},
        .permissions = {"core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize"},
    }};
    EXPECT_EQ(live_grants(), grant);
    shell.driver.pump();
    ASSERT_TRUE(shell.driver.window("live").has_value());
    EXPECT_EQ(shell.driver.window("live")->url, "https://home.example/");

    // The home's pages may drag the window and nothing more.
    EXPECT_EQ(shell.call("live", "core:window|start_dragging"), answered("null"));
    EXPECT_FALSE(shell.call("live", "core:event|listen", R"({"event":"local-server://status"})").ok);
    EXPECT_EQ(shell.call("live", "local_server_status"), refused("这个窗口不能使用宿主命令"));
}

TEST_F(ShowLiveAddress, ShowingItAgainOnAPageNavigatesTheSameWindowAndKeepsOneGrant) {
    ASSERT_TRUE(show_live_address(*shell.app, "https://home.example"));
    shell.driver.pump();
    ASSERT_TRUE(show_live_address(*shell.app, "https://home.example/", std::string("/org/team/home?tab=1#top")));
    shell.driver.pump();
    EXPECT_EQ(shell.driver.window("live")->url, "https://home.example/org/team/home?tab=1#top");
    EXPECT_EQ(live_grants().size(), 1u);
    EXPECT_EQ(shell.driver.window_labels(), (std::vector<std::string>{"welcome", "live"}));
}

TEST_F(ShowLiveAddress, RefusalsLeaveLiveAddressAsItWas) {
    struct Case {
        const char* server;
        std::optional<std::string> page;
        const char* error;
    };
    const Case cases[] = {
        {"http://home.example", std::nullopt, "只能打开 https 地址"},
        {"ftp://home.example", std::nullopt, "只能打开 https 地址"},
        {"https://user:secret@home.example", std::nullopt, "只能打开 https 地址"},
        {"not an address", std::nullopt, "只能打开 https 地址"},
        {"https://home.example", std::string("org"), "页面地址不对"},
        {"https://home.example", std::string("//evil.example/"), "页面地址不对"},
    };
    live_address_set_local(shell.app->state<LiveAddress>(), 4100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(show_live_address(*shell.app, c.server, c.page), std::unexpected(std::string(c.error)));
        EXPECT_EQ(live_url(), "http://127.0.0.1:4100");
        EXPECT_EQ(live_port(), 4100);
    }
    shell.driver.pump();
    EXPECT_FALSE(shell.driver.window("live").has_value());
    EXPECT_TRUE(live_grants().empty());
}

}  // namespace
}  // namespace qm::live
