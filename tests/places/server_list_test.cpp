// Adding and forgetting homes, and what the application shows at start-up.

#include <gtest/gtest.h>

#include "places/server_list.h"

namespace qm::places {
namespace {

using Kind = StartupTarget::Kind;

records::ServerList full_list() {
    records::ServerList list;
    for (int i = 0; i < 50; ++i) list.servers.push_back("https://home" + std::to_string(i) + ".example");
    return list;
}

TEST(AddServer, NormalisesAppendsAndMakesCurrent) {
    records::ServerList list;
    ASSERT_TRUE(add_server_to_list(list, " HTTPS://One.Example:443/path?q ").has_value());
    ASSERT_TRUE(add_server_to_list(list, "http://127.0.0.1:8123/").has_value());
    ASSERT_TRUE(add_server_to_list(list, "https://one.example").has_value());
    EXPECT_EQ(list, (records::ServerList{"https://one.example", {"https://one.example", "http://127.0.0.1:8123"}}));

    for (const char* refused : {"http://evil.example", "ftp://one.example", "https://user@one.example", "one.example", ""}) {
        SCOPED_TRACE(refused);
        const auto before = list;
        EXPECT_EQ(add_server_to_list(list, refused), std::unexpected("只能打开 https 地址，或这台电脑上的 http 地址"));
        EXPECT_EQ(list, before);
    }
}

TEST(AddServer, FullListTakesOnlyAddressesItHolds) {
    records::ServerList list = full_list();
    EXPECT_EQ(add_server_to_list(list, "https://new.example"), std::unexpected("列表里的服务太多了，先移除一些"));
    EXPECT_EQ(list, full_list());

    ASSERT_TRUE(add_server_to_list(list, "https://HOME49.example/").has_value());
    EXPECT_EQ(list.servers, full_list().servers);
    EXPECT_EQ(list.current, "https://home49.example");

    list.servers.pop_back();
    EXPECT_TRUE(add_server_to_list(list, "https://new.example").has_value());
    EXPECT_EQ(list.servers.size(), 50u);
}

TEST(ForgetServer, RemovesEveryMatchAndTheCurrentMark) {
    records::ServerList list{"https://a.example", {"https://a.example", "https://b.example", "https://a.example"}};
    forget_server_in_list(list, "not an address");
    EXPECT_EQ(list.servers.size(), 3u);
    forget_server_in_list(list, "https://b.example");
    EXPECT_EQ(list, (records::ServerList{"https://a.example", {"https://a.example", "https://a.example"}}));
    forget_server_in_list(list, "HTTPS://A.example/x");
    EXPECT_EQ(list, records::ServerList{});
}

TEST(StartupTarget, ChoosesLocalRemoteOrWelcome) {
    const std::uint64_t now = 1'700'000'000'000;
    records::LocalState running;
    running.installed = running.run = true;
    records::LocalState held_open = running;
    held_open.held = true;
    records::LocalState held_until_now = held_open;
    held_until_now.held_until = now;
    records::LocalState held_until_later = held_open;
    held_until_later.held_until = now + 1;
    records::LocalState stopped = running;
    stopped.run = false;
    records::LocalState not_installed;
    not_installed.run = true;
    records::LocalState with_url = running;
    with_url.url = "http://127.0.0.1:8123/";
    records::LocalState with_public = running;
    with_public.public_url = "https://home.tail.ts.net/";
    records::LocalState public_not_installed = with_public;
    public_not_installed.installed = false;

    const records::ServerList none;
    const records::ServerList remote{"https://far.example", {"https://far.example"}};
    const records::ServerList loopback{"http://127.0.0.1:9999", {"http://127.0.0.1:9999"}};
    const records::ServerList own_url{"http://127.0.0.1:8123", {"http://127.0.0.1:8123"}};
    const records::ServerList own_public{"https://home.tail.ts.net", {"https://home.tail.ts.net"}};

    struct Case {
        const char* name;
        records::ServerList list;
        records::LocalState state;
        StartupTarget expected;
    };
    const Case cases[] = {
        {"nothing chosen, running home", none, running, {Kind::local, {}}},
        {"nothing chosen, nothing installed", none, records::LocalState{}, {Kind::welcome, {}}},
        {"stopped home", none, stopped, {Kind::welcome, {}}},
        {"installed flag missing", none, not_installed, {Kind::welcome, {}}},
        {"held without an end", none, held_open, {Kind::welcome, {}}},
        {"hold ends now", none, held_until_now, {Kind::local, {}}},
        {"hold ends later", none, held_until_later, {Kind::welcome, {}}},
        {"remote home", remote, running, {Kind::remote, "https://far.example"}},
        {"loopback home, installed", loopback, running, {Kind::local, {}}},
        {"loopback home, installed but stopped", loopback, stopped, {Kind::welcome, {}}},
        {"loopback home, not installed", loopback, not_installed, {Kind::welcome, {}}},
        {"own url", own_url, with_url, {Kind::local, {}}},
        {"own public address", own_public, with_public, {Kind::local, {}}},
        {"public address of a home not installed", own_public, public_not_installed,
         {Kind::remote, "https://home.tail.ts.net"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_startup_target(c.list, c.state, now), c.expected);
    }
}

TEST(LocalServerUrl, MatchesThePublicAddressOfAnInstalledHome) {
    records::LocalState state;
    state.installed = true;
    EXPECT_FALSE(is_local_server_url(state, "https://home.tail.ts.net"));
    state.public_url = "HTTPS://Home.Tail.ts.net/";
    EXPECT_TRUE(is_local_server_url(state, "https://home.tail.ts.net"));
    EXPECT_FALSE(is_local_server_url(state, "https://other.tail.ts.net"));
    EXPECT_FALSE(is_local_server_url(state, "not an address"));
    state.installed = false;
    EXPECT_FALSE(is_local_server_url(state, "https://home.tail.ts.net"));
}

}  // namespace
}  // namespace qm::places
