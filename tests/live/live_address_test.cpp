// LiveAddress and the two address tests of the live window.

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/poison.h"

#include "live/live_address.h"

namespace qm::live {
namespace {

// Reports text that does not parse and goes on with an empty Url, since a helper that returns a
// value cannot use ASSERT.
net::Url url(const char* text) {
    auto parsed = net::Url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(net::Url{});
}

// Works on what the handle points to, so copies of the LiveAddress are affected as well.
void poison(const LiveAddress& live) { qm::testing::poison(*live.handle); }

TEST(LiveAddress, SetAndReadTogether) {
    LiveAddress live;
    live_address_set_local(live, 4100);
    EXPECT_EQ(live_address_url(live), "http://127.0.0.1:4100");
    EXPECT_EQ(live_address_port(live), 4100);

    // A remote home is stored with port 0, replacing the local port as well as the text.
    live_address_set(live, "https://home.example", 0);
    EXPECT_EQ(live_address_url(live), "https://home.example");
    EXPECT_EQ(live_address_port(live), 0);

    // A copy of the handle (what the live window's guard keeps) follows later changes.
    const LiveAddress copy = live;
    live_address_set_local(live, 4200);
    EXPECT_EQ(live_address_port(copy), 4200);
}

TEST(LiveAddress, APoisonedLockReadsEmptyAndIgnoresWrites) {
    LiveAddress live;
    live_address_set_local(live, 4100);
    poison(live);
    // An empty text and port 0 stand in for an error here, so callers have no failure to handle.
    EXPECT_EQ(live_address_url(live), "");
    EXPECT_EQ(live_address_port(live), 0);
    live_address_set_local(live, 4300);
    EXPECT_EQ(live_address_port(live), 0);
    // The address was right before the poisoning; with the text now read as empty, no page belongs
    // to the home.
    EXPECT_FALSE(is_live_address_url(live, url("http://127.0.0.1:4100/")));
}

TEST(LiveAddress, WhichAddressesBelongToTheShownHome) {
    LiveAddress live;
    live_address_set_local(live, 4100);
    struct Case {
        const char* address;
        bool belongs;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4100/org/a/home?x=1#y", true},
        {"http://127.0.0.1:4100", true},
        {"http://127.0.0.1:4100/settings/native-check-update", true},
        {"http://user@127.0.0.1:4100/", false},
        {"http://:pw@127.0.0.1:4100/", false},
        {"http://127.0.0.1:4101/", false},
        {"http://localhost:4100/", false},
        {"https://127.0.0.1:4100/", false},
        {"http://127.0.0.1/", false},
        {"about:blank", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_live_address_url(live, url(c.address)), c.belongs) << c.address;

    live_address_set(live, "https://home.example", 0);
    // Host case and the default port make no difference: both spellings name the same origin.
    EXPECT_TRUE(is_live_address_url(live, url("https://HOME.example:443/a")));
    EXPECT_FALSE(is_live_address_url(live, url("https://home.example:8443/a")));

    // With no home set, nothing matches, not even the address that was live a moment ago.
    live_address_set(live, "", 0);
    EXPECT_FALSE(is_live_address_url(live, url("https://home.example/")));
}

TEST(LiveAddress, LocalLivePages) {
    struct Case {
        const char* page;
        const char* live;
        const char* local;
        bool local_live;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4100/settings", "http://127.0.0.1:4100", "http://127.0.0.1:4100", true},
        {"http://127.0.0.1:4100", "http://127.0.0.1:4100", "http://127.0.0.1:4100", true},
        {"http://127.0.0.1:4100/", "http://127.0.0.1:4100/", "http://127.0.0.1:4100", false},  // live text not normalised
        {"http://127.0.0.1:4101/", "http://127.0.0.1:4100", "http://127.0.0.1:4100", false},
        {"https://home.example/", "https://home.example", "https://home.example", false},     // not a loopback origin
        {"http://localhost:4100/x", "http://localhost:4100", "http://localhost:4100", true},
        {"http://[::1]:4100/x", "http://[::1]:4100", "http://[::1]:4100", true},
        {"http://127.0.0.1:4100/", "", "http://127.0.0.1:4100", false},
        {"not a url", "http://127.0.0.1:4100", "http://127.0.0.1:4100", false},
        {"http://127.0.0.1:4100/", "http://127.0.0.1:", "http://127.0.0.1:", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_local_live_url(c.page, c.live, c.local), c.local_live) << c.page << " | " << c.live << " | "
                                                                          << c.local;
}

}  // namespace
}  // namespace qm::live
