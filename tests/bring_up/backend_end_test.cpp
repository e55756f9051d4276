// A backend that ends while the home runs: one that ends on its own is told
// as failing, with how it ended in the backend's log, and nothing starts it
// again; one that we end ourselves (a stop, a restart, a piece of work, an
// installer's stop, the exit) never reads as a failure.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "backend/backend_texts.h"
#include "bring_up/backend_watch.h"
#include "bring_up/bring_up.h"
#include "bring_up/local_home.h"
#include "bring_up/runtime_home.h"
#include "platform/files.h"

namespace qm::bring_up {
namespace {

using framework::headless::Reply;
using qm::testing::children_of_self;
using namespace std::chrono_literals;

// How soon a backend that ended on its own is told as failing.
constexpr auto end_noticed_within = 2s;
// A bound for waits that only keep a broken test from hanging.
constexpr auto watch_settle_bound = 30s;

struct WatchedHome : testing::RuntimeHome {
    explicit WatchedHome(const std::string& faults) : RuntimeHome(faults) {}
    // Teardown: after the exit nothing of the home runs on.
    ~WatchedHome() {
        if (!home.driver.exited()) {
            home.app->exit(0);
            home.driver.pump();
        }
        EXPECT_TRUE(home.until([] { return backend_watches_running() == 0; }, watch_settle_bound))
            << "a watch on the backend outlived the exit";
        EXPECT_EQ(children_of_self(), children_before) << "a backend child was left behind";
    }

    std::string status_phase() {
        const Reply reply = call("local_server_status");
        EXPECT_TRUE(reply.ok) << reply.json;
        return nlohmann::json::parse(reply.json, nullptr, false).value("phase", "");
    }
    bool start() {
        const auto started = connect_local_backend(*home.app, false);
        EXPECT_TRUE(started.has_value()) << started.error();
        return started.has_value() && home_phase(*home.app) == HomePhase::running;
    }
    pid_t backend_pid() {
        auto stored = home.app->state<backend::Backend>().child.lock();
        return stored->has_value() ? (*stored)->id() : 0;
    }
    std::string log() const { return main::testing::read_file(home.data_dir() / "backend.log"); }
    // Whether anybody holds the data folder's lock, asked through a file
    // description of our own, which every holder's lock keeps out.
    bool folder_locked() const {
        auto probe = platform::FileLock::try_lock(home.data_dir() / "backend.lock");
        return !probe && probe.error().held_elsewhere;
    }
    // The phases told from the `from`-th on.
    std::vector<std::string> phases_since(std::size_t from) const {
        const auto all = home.phases();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    // No start in flight and only `watches` watches left: whatever the end
    // of a child could still tell has been told by now.
    bool settled(std::size_t watches) {
        return home.until([&] { return backend_threads_running() == 0 && backend_watches_running() == watches; },
                          watch_settle_bound);
    }
};

bool includes(const std::vector<std::string>& phases, const std::string& word) {
    return std::find(phases.begin(), phases.end(), word) != phases.end();
}

std::string in_order(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += word + " ";
    return text;
}

TEST(BackendEnd, OnItsOwnItFailsAndOursNeverDoes) {
    struct Case {
        const char* name;
        const char* faults;
        // Ends the running backend (pid): from outside, or by one of our verbs.
        std::function<void(WatchedHome&, pid_t)> end;
        // What the backend's log then says about it; none: the end is ours.
        std::optional<std::string> logged;
        // The phase the home is left in, and watches that go on (a new child's).
        HomePhase after;
        std::size_t watches_after = 0;
    };
    const Case cases[] = {
        {"killed from outside", "", [](WatchedHome&, pid_t pid) { ASSERT_EQ(::kill(pid, SIGKILL), 0); },
         "signal: 9 (SIGKILL)", HomePhase::failing},
        {"exits with a code", R"({"exit_on_sigusr1": 4})",
         [](WatchedHome&, pid_t pid) { ASSERT_EQ(::kill(pid, SIGUSR1), 0); }, "exit code: 4", HomePhase::failing},
        {"stopped", "", [](WatchedHome& h, pid_t) { EXPECT_TRUE(h.call("local_server_stop", R"({"forget":false})").ok); },
         std::nullopt, HomePhase::stopped},
        {"restarted", "", [](WatchedHome& h, pid_t) { EXPECT_TRUE(h.start()); }, std::nullopt, HomePhase::running, 1},
        {"stopped for a backup", "", [](WatchedHome& h, pid_t) { EXPECT_TRUE(h.call("local_server_backup").ok); },
         std::nullopt, HomePhase::running, 1},
        {"stopped for an installer", "", [](WatchedHome& h, pid_t) { stop_home_services(*h.home.app); }, std::nullopt,
         HomePhase::running},
        {"ended by the exit", "",
         [](WatchedHome& h, pid_t) {
             h.home.app->exit(0);
             h.home.driver.pump();
         },
         std::nullopt, HomePhase::running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedHome h(c.faults);
        ASSERT_TRUE(h.start());
        const pid_t pid = h.backend_pid();
        ASSERT_NE(pid, 0);
        const std::size_t before = h.home.phases().size();

        c.end(h, pid);
        if (c.logged) {
            EXPECT_TRUE(h.home.until([&] { return home_phase(*h.home.app) == HomePhase::failing; }, end_noticed_within))
                << "a backend that ended went unnoticed; phase " << places::phase_word(home_phase(*h.home.app));
            EXPECT_EQ(h.status_phase(), "failing");
            EXPECT_TRUE(h.home.until([&] { return includes(h.phases_since(before), "failing"); }, end_noticed_within))
                << "no failing phase was told: " << in_order(h.phases_since(before));
            const std::string log = h.log();
            EXPECT_NE(log.find(std::string(backend::backend_ended_head) + *c.logged), std::string::npos) << log;
        }
        ASSERT_TRUE(h.settled(c.watches_after));
        const auto told = h.phases_since(before);
        EXPECT_EQ(home_phase(*h.home.app), c.after) << in_order(told);
        // The data folder is held exactly while a backend of ours runs from
        // it: one that ended on its own lets go of it too.
        if (!h.home.driver.exited())
            EXPECT_EQ(h.folder_locked(), !c.logged && h.backend_pid() != 0)
                << "the folder's lock and the backend disagree";
        if (!c.logged) {
            EXPECT_FALSE(includes(told, "failing")) << "an end of ours read as a failure: " << in_order(told);
            EXPECT_EQ(h.log().find(backend::backend_ended_head), std::string::npos) << h.log();
            continue;
        }
        // Nothing brought the home back by itself, and the child is gone.
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back(), "failing") << in_order(told);
        EXPECT_EQ(children_of_self(), h.children_before) << "a backend runs after the failure";

        // The user's own start and stop afterwards are no failures either.
        const std::size_t failed_at = h.home.phases().size();
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(h.start());
        EXPECT_TRUE(h.call("local_server_stop", R"({"forget":false})").ok);
        ASSERT_TRUE(h.settled(0));
        EXPECT_EQ(home_phase(*h.home.app), HomePhase::stopped);
        EXPECT_EQ(h.status_phase(), "stopped");
        EXPECT_FALSE(includes(h.phases_since(failed_at), "failing")) << in_order(h.phases_since(failed_at));
    }
}

}  // namespace
}  // namespace qm::bring_up
