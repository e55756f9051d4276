// The serve refresher: after the backend came up on another port, the
// tailnet site is published again for it and the port saved; never while
// reach runs or has been turned off, never after exit.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "reach/file_reach_host.h"
#include "reach/tailnet_reach.h"
#include "reach/tailscale_standin.h"

namespace qm::reach {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::testing::FileReachHost;
using qm::testing::running_status;
using qm::testing::TailscaleStandIn;

const std::string kRefresherDevice = "desk.tail1234.ts.net";
// The address a shared home has saved. It carries no port and so stands for 443, even in tests
// where the refresh publishes on 8443.
const std::string kRefresherPublic = "https://" + kRefresherDevice;

// Each test begins with a home that moved from 5000 to 5001 while its site still forwards to 5000.
// backend_running() asks for a refresh, which works in the background; wait_idle() waits for it to
// finish. Only after that are the logged calls and the saved state compared.
class Refresher : public ::testing::Test {
protected:
    TailscaleStandIn standin;
    std::shared_ptr<FileReachHost> host =
        std::make_shared<FileReachHost>(standin.root() / "state", standin.root() / "data");
    // Optional so that SetUp can build it after the client's answers and the saved state are in
    // place, and TearDown can end it early.
    std::optional<TailnetReach> room;
    std::atomic<bool> stop_reach{false};

    void SetUp() override {
        standin.set("status", {{"stdout_json", running_status(kRefresherDevice + ".")}});
        // The site on 443 still forwards to the port the home had before.
        standin.set("serve-status",
                    {{"stdout_json",
                      {{"Web", {{kRefresherDevice + ":443", {{"Handlers", {{"/", {{"Proxy", "http://127.0.0.1:5000"}}}}}}}}}}}});
        standin.set("serve-bg", {{"stdout", "Available within your tailnet\n"}});
        shared_home(5001, 5000);
        room.emplace(host, standin.access());
    }

    void TearDown() override { room.reset(); }

    // A shared home now running on `port` whose site forwards to `reach_port`.
    void shared_home(std::uint16_t port, std::optional<std::uint16_t> reach_port,
                     std::optional<std::string> public_url = kRefresherPublic) {
        records::LocalState state;
        state.installed = true;
        state.run = true;
        state.url = "http://127.0.0.1:" + std::to_string(port);
        state.public_url = std::move(public_url);
        state.reach_port = reach_port;
        host->save(state);
    }

    std::vector<std::vector<std::string>> publishing_calls() {
        std::vector<std::vector<std::string>> found;
        for (const auto& call : standin.calls())
            if (std::find(call.begin(), call.end(), "--bg") != call.end()) found.push_back(call);
        return found;
    }

    // Polls for up to about 10 seconds until the client has been started, so that the caller can
    // act in the middle of a refresh. A failed ASSERT returns from this helper only, not from the
    // calling test.
    void wait_for_publishing_calls(std::size_t count) {
        for (int i = 0; i < 1000 && publishing_calls().size() < count; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GE(publishing_calls().size(), count);
    }
};

TEST_F(Refresher, PublishesForTheNewPortAndSavesIt) {
    room->backend_running(5001);
    // backend_running() returns before the publishing is done, so the log and the state may be
    // read only after this wait.
    room->refresher().wait_idle();

    // 443 still forwards to 5000, so the new port goes on 8443.
    EXPECT_EQ(publishing_calls(),
              (std::vector<std::vector<std::string>>{{"serve", "--bg", "--https=8443", "http://127.0.0.1:5001"}}));
    const auto state = host->load_local_state();
    EXPECT_EQ(state.reach_port, 5001);
    // The saved address and the file stay as they were; nothing is announced.
    EXPECT_EQ(state.public_url, kRefresherPublic);
    EXPECT_FALSE(fs::exists(host->data() / "public-url"));
    EXPECT_TRUE(host->events().empty());
}

TEST_F(Refresher, RunsOnlyWhenTheSiteForwardsElsewhere) {
    struct Case {
        const char* name;
        std::optional<std::string> public_url;
        std::optional<std::uint16_t> reach_port;
        bool refreshes;
    };
    // A refresh needs a saved address and a recorded port other than 5001. A port that was never
    // recorded counts as different, so that case publishes as well.
    const Case cases[] = {
        {"same port", kRefresherPublic, 5001, false},
        {"not shared", std::nullopt, 5000, false},
        {"shared, port never recorded", kRefresherPublic, std::nullopt, true},
        {"shared, other port", kRefresherPublic, 5000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = publishing_calls().size();
        // Written anew for each case, because a refresh leaves 5001 behind as the recorded port
        // and the next case would find nothing to do.
        shared_home(5001, c.reach_port, c.public_url);
        room->backend_running(5001);
        room->refresher().wait_idle();
        EXPECT_EQ(publishing_calls().size(), before + (c.refreshes ? 1 : 0));
        EXPECT_EQ(host->load_local_state().reach_port, c.refreshes ? std::optional<std::uint16_t>(5001) : c.reach_port);
    }
}

TEST_F(Refresher, TurningReachOffStopsARunningRefresh) {
    // The client never finishes by itself, so wait_idle() below can return only if turning reach
    // off ends the refresh.
    standin.set("serve-bg", {{"then", "hang"}});
    room->backend_running(5001);
    wait_for_publishing_calls(1);

    host->restart_port = 5001;
    EXPECT_EQ(room->reach(false, stop_reach), (json{{"ok", true}, {"url", "http://127.0.0.1:5001"}}));
    room->refresher().wait_idle();
    const auto state = host->load_local_state();
    EXPECT_EQ(state.public_url, std::nullopt);
    // Stays empty after the wait: the interrupted refresh must not write its port back into a home
    // that is no longer shared.
    EXPECT_EQ(state.reach_port, std::nullopt);
    EXPECT_EQ(publishing_calls().size(), 1u);
}

TEST_F(Refresher, SavesNothingOnceTheAddressIsGone) {
    // The 600 ms leave time to remove the saved address while the client is still running.
    standin.set("serve-bg", {{"delay_ms", 600}});
    room->backend_running(5001);
    wait_for_publishing_calls(1);
    ASSERT_TRUE(host->update_local_state([](records::LocalState& state) {
                        state.public_url.reset();
                        return true;
                    }).has_value());
    room->refresher().wait_idle();
    // The client's run succeeds, but the address is looked at again before saving, so the old port
    // 5000 stays.
    EXPECT_EQ(host->load_local_state().reach_port, 5000);
}

TEST_F(Refresher, ReachHoldsRefreshesBackAndTheyCheckAgainAfterwards) {
    // Reach publishes for 5001 and the restart comes up on 5001 too: the
    // refresh asked for during the run finds nothing left to do.
    standin.set("serve-status", {{"stdout_json", json::object()}});
    host->restart_port = 5001;
    // Asks for a refresh from within the reach run, at the moment the backend has restarted. This
    // is the request that has to wait until reach is done.
    host->on_restarted = [&](std::uint16_t port) { room->backend_running(port); };
    shared_home(5001, std::nullopt, std::nullopt);
    EXPECT_EQ(room->reach(true, stop_reach)["ok"], true);
    room->refresher().wait_idle();
    // The single call is reach's own. By the time the held refresh checks the state, 5001 is
    // already recorded.
    EXPECT_EQ(publishing_calls().size(), 1u);
    EXPECT_EQ(host->load_local_state().reach_port, 5001);

    // This time the restart lands on 5002: the refresh runs once reach is done.
    host->restart_port = 5002;
    EXPECT_EQ(room->reach(true, stop_reach)["ok"], true);
    room->refresher().wait_idle();
    const auto calls = publishing_calls();
    // One call from the first reach, one from the second, and one from the refresh, which finds
    // 5001 recorded while the backend is on 5002.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls.back().back(), "http://127.0.0.1:5002");
    EXPECT_EQ(host->load_local_state().reach_port, 5002);
}

TEST_F(Refresher, ANewerPortReplacesARunningRefresh) {
    // Long enough for the second request to arrive while the first client run is still under way.
    standin.set("serve-bg", {{"delay_ms", 800}});
    room->backend_running(5001);
    wait_for_publishing_calls(1);
    shared_home(5002, 5000);
    room->backend_running(5002);
    room->refresher().wait_idle();
    const auto calls = publishing_calls();
    // One call per port: the run for 5001 is given up, and only the one for 5002 may save its
    // port.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.back().back(), "http://127.0.0.1:5002");
    EXPECT_EQ(host->load_local_state().reach_port, 5002);
}

TEST_F(Refresher, ExitStopsItAndNothingStartsAfterwards) {
    standin.set("serve-bg", {{"then", "hang"}});
    room->backend_running(5001);
    wait_for_publishing_calls(1);
    const auto asked = std::chrono::steady_clock::now();
    room->shutdown();
    // The client hangs, so shutdown() has to end it rather than wait for it; five seconds is the
    // most this may take.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

    room->backend_running(5001);
    // The first request after shutdown() comes without this flag and the second with it; neither
    // may start a client run.
    host->exiting_flag = true;
    room->backend_running(5001);
    EXPECT_EQ(publishing_calls().size(), 1u);
    // The refresh cut off by the exit saves nothing, so the port from SetUp remains.
    EXPECT_EQ(host->load_local_state().reach_port, 5000);
}

}  // namespace
}  // namespace qm::reach
