// Turning reach on and off against real state files and the Tailscale
// stand-in: what is refused, what is published, stored and restarted, the
// events on the way, and what a failure leaves behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "reach/file_reach_host.h"
#include "reach/reach_task.h"
#include "reach/tailnet_reach.h"
#include "reach/tailscale_standin.h"

namespace qm::reach {
namespace {

using places::HomePhase;

using namespace std::chrono_literals;
using nlohmann::json;
using qm::testing::FileReachHost;
using qm::testing::read_file;
using qm::testing::running_status;
using qm::testing::TailscaleStandIn;

const std::string kDevice = "desk.tail1234.ts.net";
// Built from kDevice, so it has to stay below it: constants in one source file are initialized in
// the order they are written.
const std::string kPublic = "https://" + kDevice;
const std::string kApproval = "https://login.tailscale.com/a/abc123";
const json kSharing = {{"stage", "sharing"}};
const json kRestarting = {{"stage", "restarting"}};

// The shape of every refusal: ok is false and problem holds the reason, with further fields such
// as url or app where a case has them.
json failure(json problem) { return {{"ok", false}, {"problem", std::move(problem)}}; }

// A home that is running on port 5000, with a client that publishes successfully. Tests change the
// one part they are about and leave the rest as set up here.
class Reach : public ::testing::Test {
protected:
    TailscaleStandIn standin;
    FileReachHost host{standin.root() / "state", standin.root() / "data"};
    std::atomic<bool> stop_reach{false};

    void SetUp() override {
        // The status gives the device name with a trailing dot, while kPublic has none, so a
        // successful run also shows that the dot is dropped from the published address.
        standin.set("status", {{"stdout_json", running_status(kDevice + ".")}});
        standin.set("serve-status", {{"stdout_json", json::object()}});
        standin.set("serve-bg", {{"stdout", "Available within your tailnet\n"}});
        save_home("http://127.0.0.1:5000");
    }

    // Writes a whole new state, so an argument left out clears what an earlier case stored. Tests
    // that loop over cases rely on this to forget the last public address and port.
    void save_home(std::optional<std::string> url, std::optional<std::string> public_url = std::nullopt,
                   std::optional<std::uint16_t> reach_port = std::nullopt) {
        records::LocalState state;
        state.installed = true;
        state.run = true;
        state.url = std::move(url);
        state.public_url = std::move(public_url);
        state.reach_port = reach_port;
        host.save(state);
    }

    json reach(bool on) { return run_local_server_reach(host, standin.access(), stop_reach, on); }

    records::LocalState saved() { return host.load_local_state(); }
    fs::path public_url_file() { return host.data() / "public-url"; }
    // A folder where the state files' lock goes: no save of them gets through.
    void block_state_saves() {
        // An earlier save may have left something at this path, so it is cleared first. The folder
        // inside keeps the obstacle from being empty, and a plain remove cannot take it away;
        // tests lift it with remove_all.
        fs::remove_all(host.state_dir() / "state.lock");
        fs::create_directories(host.state_dir() / "state.lock" / "in-the-way");
    }

    // Compares whole arguments, not parts of them. The word --bg picks out the publishing calls
    // among the status lookups, which lets a thread wait until publishing has begun.
    std::vector<std::vector<std::string>> calls_with(const std::string& word) {
        std::vector<std::vector<std::string>> found;
        for (const auto& call : standin.calls())
            if (std::find(call.begin(), call.end(), word) != call.end()) found.push_back(call);
        return found;
    }
};

// The refusal must come before any effect: no event, no client call, no restart. The fixture is
// shared by all cases, so the empty lists and the zero hold for the cases so far, not just the
// current one.
TEST_F(Reach, OnNeedsARunningHomeWithAPort) {
    struct Case {
        const char* name;
        places::HomePhase phase;
        std::optional<std::string> url;
    };
    // The first two have a good address but the wrong phase; the others are running without a
    // usable port. 99999 is all digits but exceeds 65535, the largest port.
    const Case cases[] = {
        {"stopped", HomePhase::stopped, "http://127.0.0.1:5000"},
        {"starting", HomePhase::starting, "http://127.0.0.1:5000"},
        {"no local address", HomePhase::running, std::nullopt},
        {"port not a number", HomePhase::running, "http://127.0.0.1:abc"},
        {"port too large", HomePhase::running, "http://127.0.0.1:99999"},
        {"no port", HomePhase::running, "http://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.set_phase(c.phase);
        save_home(c.url);
        EXPECT_EQ(reach(true), failure({{"reason", "start"}}));
        EXPECT_TRUE(host.events().empty());
        EXPECT_TRUE(standin.calls().empty());
        EXPECT_EQ(host.restarts, 0);
    }
}

TEST_F(Reach, OnPublishesStoresTheAddressAndRestarts) {
    struct Case {
        const char* name;
        std::string url;
        std::uint16_t port;
    };
    // A plus sign before the port is accepted but not passed on: +8080 is published as 8080 and
    // stored as the number 8080.
    for (const Case& c : {Case{"plain port", "http://127.0.0.1:5000", 5000},
                         Case{"port with a plus sign", "http://127.0.0.1:+8080", 8080}}) {
        SCOPED_TRACE(c.name);
        // Restarts and events add up over the cases, so each one measures from here. The second
        // case starts with one restart and two events already on record.
        const auto restarts = host.restarts.load();
        const auto events = host.events().size();
        // Needed in every round: the restart in the host writes its own port, 5000, into the saved
        // address, and the second case would otherwise lose its 8080.
        save_home(c.url);
        EXPECT_EQ(reach(true), (json{{"ok", true}, {"url", kPublic}}));

        EXPECT_EQ(calls_with("--bg").back(),
                  (std::vector<std::string>{"serve", "--bg", "--https=443", "http://127.0.0.1:" + std::to_string(c.port)}));
        EXPECT_EQ(read_file(public_url_file()), kPublic);
        EXPECT_EQ(saved().public_url, kPublic);
        EXPECT_EQ(saved().reach_port, c.port);
        EXPECT_EQ(host.restarts, restarts + 1);
        // The restarted backend reads the new address.
        EXPECT_EQ(host.public_url_at_restart(), kPublic);
        const auto all = host.events();
        // Skips the events of earlier cases and compares the rest in order: sharing is announced
        // before restarting.
        EXPECT_EQ(std::vector<json>(all.begin() + static_cast<long>(events), all.end()),
                  (std::vector<json>{kSharing, kRestarting}));
    }
}

// The other writer saves while the client is held on a latch, every time.
TEST_F(Reach, OnKeepsWhatOthersSavedWhileTheClientRan) {
    // A named pipe serves as the latch. The client waits on it in the middle of publishing, so the
    // other save falls inside the run without relying on timing.
    const fs::path latch = standin.root() / "serve-bg.latch";
    ASSERT_EQ(::mkfifo(latch.c_str(), 0600), 0);
    standin.set("serve-bg", {{"wait_fifo", latch.string()}, {"stdout", "Available within your tailnet\n"}});
    std::atomic<bool> saved_meanwhile{false};
    std::thread other([&] {
        // Opening for writing succeeds once the client has opened it to wait.
        int held = -1;
        const auto end = std::chrono::steady_clock::now() + 20s;
        // Opening a pipe for writing without blocking fails with ENXIO as long as nobody has it
        // open for reading. That one error means the client is not there yet and is worth another
        // try; a different one ends the loop at once, and the deadline ends it after 20 seconds.
        while ((held = ::open(latch.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        // A failed assertion leaves this thread's function, not the test. saved_meanwhile then
        // stays false, and the check after the join reports it.
        ASSERT_GE(held, 0) << "the client never waited on the latch";
        // Touches fields that turning reach on has no business with. The home was saved with run
        // set to true, so if reach wrote back a copy loaded before the client ran, run would be
        // true again and the owner's name gone.
        saved_meanwhile = host.update_local_state([](records::LocalState& state) {
                                  state.run = false;
                                  state.held = true;
                                  state.owner_name = "Ada";
                                  return true;
                              }).has_value();
        ::close(held);  // lets the client go on
    });
    EXPECT_EQ(reach(true)["ok"], true);
    other.join();
    EXPECT_TRUE(saved_meanwhile);
    // Both writers must show in the one file: run, held and the owner's name from the thread, the
    // public address and port from reach.
    const auto state = saved();
    EXPECT_FALSE(state.run);
    EXPECT_TRUE(state.held);
    EXPECT_EQ(state.owner_name, "Ada");
    EXPECT_EQ(state.public_url, kPublic);
    EXPECT_EQ(state.reach_port, 5000);
}

// Publishing comes before anything is stored, so a failure there must leave the saved state equal
// to what it was, no public-url file and no restart.
TEST_F(Reach, OnReportsPublishingFailuresAndLeavesTheStateAlone) {
    struct Case {
        const char* name;
        std::optional<json> serve_bg;  // none: no program at all
        json result;
        std::vector<json> events;
    };
    // The approval link appears twice: as an event while the client runs, so that it can be shown
    // at once, and again in the final answer when the client fails. Without a link the url field
    // is still there, as null.
    const Case cases[] = {
        {"no program", std::nullopt, failure({{"app", false}, {"reason", "notConnected"}}), {kSharing}},
        {"https not enabled", json{{"stderr", "HTTPS is not enabled for your tailnet\n"}, {"exit", 1}},
         failure({{"reason", "https"}, {"url", nullptr}}), {kSharing}},
        {"approval, then failure", json{{"stdout", "To approve, visit " + kApproval + "\n"}, {"exit", 1}},
         failure({{"reason", "https"}, {"url", kApproval}}), {kSharing, {{"stage", "approve"}, {"url", kApproval}}}},
        {"unknown failure", json{{"stderr", "oops\n"}, {"exit", 1}}, failure({{"reason", "serve"}}), {kSharing}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TailscaleStandIn local;
        FileReachHost local_host(local.root() / "state", local.root() / "data");
        records::LocalState home;
        home.installed = true;
        home.url = "http://127.0.0.1:5000";
        local_host.save(home);
        local.set("status", {{"stdout_json", running_status(kDevice)}});
        local.set_or_hide("serve-bg", c.serve_bg);

        EXPECT_EQ(run_local_server_reach(local_host, local.access(), stop_reach, true), c.result);
        EXPECT_EQ(local_host.events(), c.events);
        EXPECT_EQ(local_host.load_local_state(), home);
        EXPECT_FALSE(fs::exists(local_host.data() / "public-url"));
        EXPECT_EQ(local_host.restarts, 0);
    }
}

TEST_F(Reach, AStopDuringTheWaitEndsTheRun) {
    standin.set("serve-bg", {{"then", "hang"}});
    // The stop has to wait for the publishing call. A run clears the flag when it starts, as the
    // next test shows, so a stop set too early would be wiped out while the client hangs.
    std::thread stopper([&] {
        while (calls_with("--bg").empty()) std::this_thread::sleep_for(10ms);
        stop_reach = true;
    });
    EXPECT_EQ(reach(true), failure({{"reason", "stopped"}}));
    stopper.join();
    EXPECT_EQ(saved().public_url, std::nullopt);
}

TEST_F(Reach, AStopAskedBeforeTheRunHasNoEffect) {
    // Stands for a stop left over from an earlier run. The new run clears the flag at its start;
    // otherwise it would end as stopped before it had published anything.
    stop_reach = true;
    EXPECT_EQ(reach(true), (json{{"ok", true}, {"url", kPublic}}));
    EXPECT_FALSE(stop_reach);
}

TEST_F(Reach, OnFailsToStoreOrRestart) {
    struct Case {
        const char* name;
        std::function<void()> break_it;
        json result;
        std::optional<std::string> public_file;  // what public-url holds afterwards
        std::optional<std::string> saved_public;
    };
    // The results show the order of the steps: public-url, then local-server.json, then the
    // restart. A failure keeps what earlier steps wrote: with saving blocked the file already
    // holds the address but the state does not, and with a failed restart both hold it.
    const Case cases[] = {
        {"public-url cannot be written",
         [&] { fs::create_directories(public_url_file() / "in-the-way"); },
         failure({{"reason", "serve"}}), std::nullopt, std::nullopt},
        {"local-server.json cannot be saved",
         [&] { block_state_saves(); },
         failure({{"reason", "serve"}}), kPublic, std::nullopt},
        {"restart fails", [&] { host.fail_restart = true; }, failure({{"reason", "start"}}), kPublic, kPublic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(public_url_file());
        // The obstacle from the case before must go before save_home, which needs the lock itself.
        // For the same reason break_it comes after the save.
        fs::remove_all(host.state_dir() / "state.lock");
        host.fail_restart = false;
        save_home("http://127.0.0.1:5000");
        c.break_it();
        EXPECT_EQ(reach(true), c.result);
        // With no file expected, the test asks for a regular file rather than for mere existence,
        // because the folder that blocked the write is still at that path.
        if (c.public_file)
            EXPECT_EQ(read_file(public_url_file()), *c.public_file);
        else
            EXPECT_FALSE(fs::is_regular_file(public_url_file()));
        EXPECT_EQ(saved().public_url, c.saved_public);
    }
}

TEST_F(Reach, OffTakesTheSiteDownClearsTheAddressAndRestarts) {
    struct Case {
        const char* name;
        std::optional<std::string> public_url;
        places::HomePhase phase;
        std::optional<std::vector<std::string>> off_call;
        bool restarted;
    };
    // The port to take down is read from the public address: none written means 443, and :8443
    // means 8443. A home that is not shared gets no client call but is restarted all the same, and
    // a stopped home is taken off the tailnet without a restart.
    const Case cases[] = {
        {"shared on 443", kPublic, HomePhase::running, std::vector<std::string>{"serve", "--https=443", "off"}, true},
        {"shared on 8443", kPublic + ":8443", HomePhase::running, std::vector<std::string>{"serve", "--https=8443", "off"}, true},
        {"not shared", std::nullopt, HomePhase::running, std::nullopt, true},
        {"shared, home stopped", kPublic, HomePhase::stopped, std::vector<std::string>{"serve", "--https=443", "off"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto calls = standin.calls().size();
        const auto restarts = host.restarts.load();
        const auto events = host.events().size();
        host.set_phase(c.phase);
        // The reach port is stored even in the case without a public address, so its clearing is
        // checked there as well.
        save_home("http://127.0.0.1:5000", c.public_url, 5000);
        if (c.public_url) qm::testing::write_file(public_url_file(), *c.public_url);
        // The restarted backend comes up on another port; the answer names it.
        host.restart_port = 5001;

        // A restart writes the new port into the saved address, and the answer must be read after
        // that: 5001. Without a restart the saved 5000 stands.
        const std::string local = c.restarted ? "http://127.0.0.1:5001" : "http://127.0.0.1:5000";
        EXPECT_EQ(reach(false), (json{{"ok", true}, {"url", local}}));
        const auto all_calls = standin.calls();
        if (c.off_call) {
            // Exactly one new call: turning reach off does not look up the status first. The
            // assertion also guards the look at the last call below.
            ASSERT_EQ(all_calls.size(), calls + 1);
            EXPECT_EQ(all_calls.back(), *c.off_call);
        } else {
            EXPECT_EQ(all_calls.size(), calls);
        }
        EXPECT_FALSE(fs::exists(public_url_file()));
        EXPECT_EQ(saved().public_url, std::nullopt);
        EXPECT_EQ(saved().reach_port, std::nullopt);
        EXPECT_EQ(host.restarts, restarts + (c.restarted ? 1 : 0));
        // Turning off announces at most the restart; there is no sharing stage on this way.
        EXPECT_EQ(host.events().size(), events + (c.restarted ? 1 : 0));
        if (c.restarted) {
            EXPECT_EQ(host.events().back(), kRestarting);
        }
    }
}

TEST_F(Reach, OffDoesNotDependOnTheClient) {
    standin.hide_program();
    // The state says the home is shared, yet no public-url file is written, so this run also has
    // to cope with nothing to remove. The missing client must not keep the address from being
    // cleared, and 5000 is the host's default restart port.
    save_home("http://127.0.0.1:5000", kPublic, 5000);
    EXPECT_EQ(reach(false), (json{{"ok", true}, {"url", "http://127.0.0.1:5000"}}));
    EXPECT_EQ(saved().public_url, std::nullopt);
}

// Turning off gives one reason, back, for all three failures, where turning on tells serve from
// start.
TEST_F(Reach, OffFailsWhenTheAddressCannotBeClearedOrTheRestartFails) {
    struct Case {
        const char* name;
        std::function<void()> break_it;
    };
    const Case cases[] = {
        {"public-url cannot be removed", [&] { fs::create_directories(public_url_file() / "in-the-way"); }},
        {"local-server.json cannot be saved",
         [&] { block_state_saves(); }},
        {"restart fails", [&] { host.fail_restart = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(public_url_file());
        fs::remove_all(host.state_dir() / "state.lock");
        host.fail_restart = false;
        // Restores the shared state, since a case before may have cleared it partly before
        // failing. It has to come after the lock is freed and before break_it blocks it again.
        save_home("http://127.0.0.1:5000", kPublic, 5000);
        c.break_it();
        EXPECT_EQ(reach(false), failure({{"reason", "back"}}));
    }
}

TEST_F(Reach, UnknownFoldersFailBothWays) {
    // Makes data_dir fail while the state can still be loaded, so the refusal comes from the
    // unknown folder. Both ways answer serve, even turning off, and they do so before the client
    // is called.
    host.folders_known = false;
    EXPECT_EQ(reach(true), failure({{"reason", "serve"}}));
    EXPECT_EQ(reach(false), failure({{"reason", "serve"}}));
    EXPECT_TRUE(standin.calls().empty());
}

TEST_F(Reach, ASecondReachWhileOneRunsIsTurnedAway) {
    // The room wants shared ownership, but the host is a member of the fixture. The empty deleter
    // keeps the last pointer from deleting an object it does not own.
    auto shared_host = std::shared_ptr<FileReachHost>(&host, [](FileReachHost*) {});
    TailnetReach room(shared_host, standin.access());
    std::atomic<bool> reach_running{false};
    // Keeps the first run busy for 800 ms after its call is logged, which is the time the checks
    // below have to find the flag taken.
    standin.set("serve-bg", {{"delay_ms", 800}});

    json first;
    std::thread runner([&] {
        // The claim lives until the end of this function, so the flag stays taken through the
        // whole reach and is freed when the thread's work ends.
        auto claim = ReachClaim::take(reach_running);
        ASSERT_TRUE(claim.has_value());
        first = room.reach(true, stop_reach);
    });
    while (calls_with("--bg").empty()) std::this_thread::sleep_for(10ms);

    EXPECT_FALSE(ReachClaim::take(reach_running).has_value());
    // The setup task's reach step shares the flag and warns instead.
    EXPECT_EQ(room.reach_during_setup(reach_running, stop_reach), failure({{"reason", "serve"}}));
    runner.join();
    // Written by the runner thread, so it is read only after the join.
    EXPECT_EQ(first, (json{{"ok", true}, {"url", kPublic}}));
    // One publishing call in total: the attempt that was turned away did not reach the client.
    EXPECT_EQ(calls_with("--bg").size(), 1u);
    // Freed on the way out: the next run may claim it.
    EXPECT_FALSE(reach_running);
    // This way takes and frees the claim by itself, with no ReachClaim held by the caller, and
    // leaves the flag clear again.
    EXPECT_EQ(room.reach_during_setup(reach_running, stop_reach)["ok"], true);
    EXPECT_FALSE(reach_running);
}

}  // namespace
}  // namespace qm::reach
