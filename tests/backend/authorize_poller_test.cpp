// The authorization-request poller against the runtime stand-in, on the fake
// clock: each new request opens the consent window once, and the poller ends
// when the live window shows another port.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/authorize_poller.h"
#include "backend/backend_http.h"
#include "backend/launch.h"
#include "backend/loopback_socket.h"
#include "backend/test_support.h"

namespace qm::backend {
namespace {

using namespace std::chrono_literals;
using qm::testing::read_file;
using qm::testing::TempDir;

// The backend starts with this key, and add_request and the poller are given the same one, so
// their requests match it.
const std::string kKey = std::string(64, 'c');

class AuthorizePollerTest : public ::testing::Test {
protected:
    // Declared first because log's initializer reads it; members are destroyed in reverse order,
    // so the directory also outlasts the backend handle.
    TempDir dir;
    fs::path log = dir / "data" / "backend.log";
    std::optional<StartedBackend> backend;

    void SetUp() override {
        qm::testing::install_standin(dir / "resource");
        auto started = start_installed_backend(dir / "resource" / "runtime" / "peldacode-runtime.exe", std::nullopt,
                                               dir / "data" / "home", dir / "resource" / "web", log, kKey, "0.3.20",
                                               HealthWait{.limit = 60'000ms, .interval = 50ms});
        // A failed start returns here with backend still empty; the reset in TearDown is then a
        // no-op.
        ASSERT_TRUE(started.has_value()) << started.error().text;
        backend.emplace(std::move(*started));
    }

    void TearDown() override { backend.reset(); }  // the child's handle kills and reaps it

    // Dereferences the optional, so it is valid only between a successful SetUp and TearDown.
    std::uint16_t port() const { return backend->port; }

    // Offers a pending request through the stand-in's debug hook.
    void add_request(const nlohmann::json& id) {
        // The id is a JSON value rather than a string, so that a test can also offer a malformed
        // one such as a number.
        const std::string body = nlohmann::json{{"id", id}, {"client_name", "test"}}.dump();
        const std::string request = "POST /api/debug/authorize-requests HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Authorization: Bearer " + kKey + "\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body;
        auto connection = LoopbackConnection::connect(port(), 2000ms);
        ASSERT_TRUE(connection.has_value());
        ASSERT_TRUE(connection->write_all(request, 2000ms).has_value());
        std::string reply;
        char buffer[1024];
        // The request asks for "Connection: close", so a read of zero bytes marks the end of the
        // reply. A failed ASSERT leaves only this helper, not the test that called it.
        for (;;) {
            auto got = connection->read_some(buffer, 2000ms);
            ASSERT_TRUE(got.has_value());
            if (*got == 0) break;
            reply.append(buffer, *got);
        }
        ASSERT_TRUE(reply.starts_with("HTTP/1.0 201") || reply.starts_with("HTTP/1.1 201")) << reply;
    }
};

// The port callback scripts the run: calls 1 to 3 return the live port, and call 4 returns 0,
// which differs from it and ends the poller. The two malformed requests must open nothing.
TEST_F(AuthorizePollerTest, EachNewRequestOpensTheConsentWindowOnce) {
    const std::string first = "first-request_0123456789";
    const std::string later = "later-request_0123456789";
    add_request(first);
    add_request(std::string(19, 'x'));  // too short
    add_request(12345);                 // not a string

    platform::FakeClock clock;
    int wakeups = 0;
    std::vector<std::pair<std::uint16_t, std::string>> opened;
    poll_authorize_requests(
        [&]() -> std::uint16_t {
            ++wakeups;
            // Added while the poller is already running, to show that a request arriving between
            // rounds is picked up too.
            if (wakeups == 2) add_request(later);
            return wakeups <= 3 ? port() : 0;
        },
        port(), kKey, [&](std::uint16_t p, const std::string& id) { opened.emplace_back(p, id); }, clock);

    EXPECT_EQ(wakeups, 4);
    // One interval is slept per callback call, the ending one included: 4 calls, 4 intervals.
    EXPECT_EQ(clock.slept(), 4 * authorize_poll_interval);
    // Comparing whole vectors checks the order and also that no id was opened twice over the three
    // live rounds.
    const std::vector<std::pair<std::uint16_t, std::string>> expected{{port(), first}, {port(), later}};
    EXPECT_EQ(opened, expected);
    EXPECT_EQ(consent_page_url(port(), first),
              "http://127.0.0.1:" + std::to_string(port()) + "/autorizar?req=" + first);
}

// The first callback call already returns a different port, so the poller must stop after one
// interval without asking for the pending request.
TEST_F(AuthorizePollerTest, AnotherHomeInTheLiveWindowEndsItWithoutARequest) {
    add_request("pending-request_0123456789");
    platform::FakeClock clock;
    bool opened = false;
    poll_authorize_requests([&]() -> std::uint16_t { return static_cast<std::uint16_t>(port() + 1); }, port(), kKey,
                            [&](std::uint16_t, const std::string&) { opened = true; }, clock);
    EXPECT_FALSE(opened);
    EXPECT_EQ(clock.slept(), authorize_poll_interval);
    const std::string log_text = read_file(log);
    // Finding the debug POST proves that the log records requests; without it, the absence checked
    // next would mean nothing.
    EXPECT_NE(log_text.find("POST /api/debug/authorize-requests"), std::string::npos);
    EXPECT_EQ(log_text.find("/api/app/authorize-requests"), std::string::npos);
}

}  // namespace
}  // namespace qm::backend
