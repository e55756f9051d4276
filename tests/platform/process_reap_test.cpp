// A reaped child's process id may already belong to another process, so it
// must never be signalled again. This file puts its own kill() in front of the
// C library's to see every signal the process code sends.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/probe.h"
#include "platform/process_state.h"
#include "platform/process.h"

namespace {

std::mutex signals_mutex;
std::vector<std::pair<pid_t, int>> signals_sent;

std::size_t signals_so_far() {
    std::lock_guard lock(signals_mutex);
    return signals_sent.size();
}

// The signals sent to pid since the given count of signals.
std::vector<std::pair<pid_t, int>> sent_to(pid_t pid, std::size_t since) {
    std::lock_guard lock(signals_mutex);
    std::vector<std::pair<pid_t, int>> found;
    for (std::size_t i = since; i < signals_sent.size(); ++i) {
        if (signals_sent[i].first == pid) found.push_back(signals_sent[i]);
    }
    return found;
}

}  // namespace

extern "C" int kill(pid_t pid, int sig) noexcept {
    {
        std::lock_guard lock(signals_mutex);
        signals_sent.emplace_back(pid, sig);
    }
    return static_cast<int>(::syscall(SYS_kill, pid, sig));
}

namespace qm::platform {
namespace {

using testing::probe;

TEST(ProcessReaping, KillReachesARunningChild) {
    const auto since = signals_so_far();
    auto child = spawn(probe({"hang"}));
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->kill().has_value());
    EXPECT_EQ(sent_to(child->id(), since), (std::vector<std::pair<pid_t, int>>{{child->id(), SIGKILL}}));
    EXPECT_EQ(child->wait()->signal(), SIGKILL);
}

// A group leader's group can be named only while the leader is unreaped: it
// is killed once, just before the reaping, and never signalled afterwards.
TEST(ProcessReaping, AReapedChildIsNeverSignalled) {
    struct Case {
        const char* name;
        bool reap_by_polling;
        bool own_group;
    };
    const Case cases[] = {
        {"reaped by wait", false, false},
        {"reaped by try_wait", true, false},
        {"group leader reaped by wait", false, true},
        {"group leader reaped by try_wait", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto since = signals_so_far();
        pid_t pid = 0;
        Child::Killer killer;
        {
            Command command = probe({"exit", "0"});
            if (c.own_group) command.new_session();
            auto child = spawn(command);
            ASSERT_TRUE(child.has_value());
            pid = child->id();
            killer = child->killer();
            if (c.reap_by_polling) {
                siginfo_t info{};
                ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
                auto polled = child->try_wait();
                ASSERT_TRUE(polled.has_value() && polled->has_value());
            } else {
                ASSERT_TRUE(child->wait().has_value());
            }
            EXPECT_TRUE(child->kill().has_value());
            EXPECT_TRUE(child->kill().has_value());
            killer.kill();
        }  // and dropping it sends nothing either
        killer.kill();  // nor a killer that outlived it
        EXPECT_TRUE(sent_to(pid, since).empty());
        const std::vector<std::pair<pid_t, int>> to_group =
            c.own_group ? std::vector<std::pair<pid_t, int>>{{-pid, SIGKILL}} : std::vector<std::pair<pid_t, int>>{};
        EXPECT_EQ(sent_to(-pid, since), to_group);
    }
}

// A killer ends a child its owner still waits for, group and all, and never
// one that was handed off with detach().
TEST(ProcessReaping, AKillerEndsAnOwnedChildOnlyWhileItIsOwned) {
    const auto since = signals_so_far();
    Command command = probe({"hang"});
    command.new_session();
    auto owned = spawn(command);
    ASSERT_TRUE(owned.has_value());
    const Child::Killer killer = owned->killer();
    std::thread([killer] { killer.kill(); }).join();
    // To the group, before the reaping kills the group once more.
    const auto to_group = sent_to(-owned->id(), since);
    ASSERT_FALSE(to_group.empty());
    EXPECT_EQ(to_group.front(), std::make_pair(-owned->id(), SIGKILL));
    EXPECT_EQ(owned->wait()->signal(), SIGKILL);

    // It ends by itself once its input closes, which the detached wait does.
    auto detached = spawn(probe({"cat"}).stdin_to(Stdio::pipe()));
    ASSERT_TRUE(detached.has_value());
    const pid_t detached_pid = detached->id();
    const Child::Killer late = detached->killer();
    const auto before_detach = signals_so_far();
    detached->detach();
    late.kill();
    EXPECT_TRUE(sent_to(detached_pid, before_detach).empty());
    EXPECT_TRUE(testing::ends_soon(detached_pid)) << "the detached child did not end when its input closed";
}

}  // namespace
}  // namespace qm::platform
