// The live session against the stand-in: the window capability, the consent
// window for new authorization requests, and how long each poller lives.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/backend_http.h"
#include "backend/backend_state.h"
#include "backend/loopback_socket.h"
#include "bring_up/connection_gate.h"
#include "main/home_fixture.h"
#include "bring_up/bring_up.h"
#include "live/live_address.h"
#include "live/live_session.h"

namespace qm::live {
namespace {

using main::testing::Home;
using main::testing::poll_clock;
using main::testing::read_file;

TEST(LiveWindowCapability, GrantsDraggingAndMaximisingToTheOriginInLiveOnly) {
    const auto c = live_window_capability("http://127.0.0.1:4100", "dev-live-window-4100");
    EXPECT_EQ(c.identifier, "dev-live-window-4100");
    EXPECT_EQ(c.description, "");
    EXPECT_EQ(c.windows, std::vector<std::string>{"live"});
    EXPECT_EQ(c.remote_urls, std::vector<std::string>{"http://127.0.0.1:4100/*"});
    EXPECT_EQ(c.permissions, (std::vector<std::string>{"core:window:allow-start-dragging",
                                                       "core:window:allow-internal-toggle-maximize"}));
}

// A home brought up in the live window, with the stand-in's debug hook at hand.
class LiveHome : public ::testing::Test {
protected:
    void SetUp() override {
        Home::end_pollers();
        home.make_local_home();
        home.install_runtime();
        home.start();
        ASSERT_TRUE(home.until([&] { return home.has_window("live"); }));
        port = live_address_port(home.app->state<LiveAddress>());
        ASSERT_NE(port, 0);
        owner_key = read_file(home.data_dir() / "owner-key");
        poll_clock().wait_for_sleepers(1);
    }

    // A pending authorization request added through the stand-in's debug hook
    // (owner key as Bearer, a JSON body).
    std::string add_request() {
        using namespace std::chrono_literals;
        auto connection = backend::LoopbackConnection::connect(port, 5s);
        EXPECT_TRUE(connection);
        if (!connection) return "";
        const std::string body = "{}";
        const std::string request = "POST /api/debug/authorize-requests HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Authorization: Bearer " + owner_key + "\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        EXPECT_TRUE(connection->write_all(request, 5s));
        std::string reply;
        char buffer[4096];
        for (;;) {
            auto n = connection->read_some(buffer, 5s);
            if (!n || *n == 0) break;
            reply.append(buffer, *n);
        }
        const auto split = backend::split_http_response(reply);
        EXPECT_TRUE(split && split->first == 201) << reply;
        if (!split) return "";
        return nlohmann::json::parse(split->second).at("id").get<std::string>();
    }

    // One wake of the sleeping pollers: each fetches, posts what is new, and
    // sleeps again, which the clock counts; then the main thread's work.
    // `asleep` pollers are woken; `going_on` of them carry on.
    void poll_once(std::size_t asleep = 1, std::size_t going_on = 1) {
        poll_clock().wait_for_sleepers(asleep);
        const auto before = poll_clock().slept();
        poll_clock().advance(std::chrono::milliseconds(1500));
        const auto again = before + going_on * std::chrono::milliseconds(1500);
        EXPECT_TRUE(home.until([&] { return poll_clock().slept() >= again; }, std::chrono::seconds(10)));
        home.driver.pump();
    }

    std::string consent_url(const std::string& id) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/autorizar?req=" + id;
    }

    Home home;
    std::uint16_t port = 0;
    std::string owner_key;
};

TEST_F(LiveHome, ANewRequestOpensTheConsentWindowOnce) {
    poll_once();
    EXPECT_FALSE(home.has_window("consent"));

    const auto id = add_request();
    poll_once();
    const auto consent = home.driver.window("consent");
    ASSERT_TRUE(consent);
    EXPECT_EQ(consent->url, consent_url(id));
    EXPECT_EQ(consent->title, "连接 AI 应用");

    // Seen once: closing the window keeps it closed while the request stays pending.
    home.driver.close_window("consent");
    poll_once();
    EXPECT_FALSE(home.has_window("consent"));
}

TEST_F(LiveHome, TwoPendingRequestsLeaveTheWindowOnTheSecond) {
    const auto first = add_request();
    const auto second = add_request();
    poll_once();
    ASSERT_TRUE(home.has_window("consent"));
    EXPECT_EQ(home.driver.window("consent")->url, consent_url(second)) << "opened on " << first << " first";
}

TEST_F(LiveHome, ARemoteHomeEndsThePoller) {
    live_address_set(home.app->state<LiveAddress>(), "https://home.example", 0);
    poll_clock().advance(std::chrono::milliseconds(1500));
    EXPECT_TRUE(home.until([] { return poll_clock().sleepers() == 0; }, std::chrono::seconds(5)));
    add_request();
    home.driver.pump();
    EXPECT_FALSE(home.has_window("consent"));
}

TEST_F(LiveHome, ARestartOnTheSamePortLeavesOnePoller) {
    // The connect item brings the home up again; the port is kept across restarts.
    home.driver.click_menu("connect");
    ASSERT_TRUE(home.until([&] { return home.app->state<LiveAddress>().sessions->load() == 2; },
                           std::chrono::seconds(30)));
    ASSERT_EQ(live_address_port(home.app->state<LiveAddress>()), port);
    { auto done = home.app->state<bring_up::ConnectionGate>().gate.lock(); }
    poll_clock().wait_for_sleepers(2);

    // At the next wake the older poller ends; the newer one alone opens the request.
    const auto id = add_request();
    poll_once(2, 1);
    // The older poller leaves its sleep only once it runs again; under load that
    // can come after the newer one is already asleep once more.
    EXPECT_TRUE(home.until([] { return poll_clock().sleepers() == 1; }, std::chrono::seconds(5)))
        << poll_clock().sleepers() << " pollers still asleep";
    ASSERT_TRUE(home.has_window("consent"));
    EXPECT_EQ(home.driver.window("consent")->url, consent_url(id));

    std::size_t same_identifier = 0;
    for (const auto& c : home.app->capabilities()) same_identifier += c.identifier == "dev-live-window-" + std::to_string(port);
    EXPECT_EQ(same_identifier, 1u) << "the grant of a restart replaces the earlier one";
}

}  // namespace
}  // namespace qm::live
