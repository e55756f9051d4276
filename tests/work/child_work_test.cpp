// The exit's end of the external programs the work on the home runs: every
// child of a running run is killed with its group, the exit waits for the
// work to see that, and nothing starts afterwards.

#include "work/child_work.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/process_state.h"
#include "platform/scratch_dir.h"

namespace qm::work {
namespace {

using namespace std::chrono_literals;
using platform::testing::ends_soon;

// A shell that leaves a helper in its group, prints the helper's id and
// waits; both live ten minutes unless they are killed.
platform::Command shell_with_helper() {
    platform::Command command("/bin/sh");
    command.args({"-c", "sleep 600 & echo $!; exec sleep 600"});
    command.stdin_to(platform::Stdio::null()).stdout_to(platform::Stdio::pipe()).new_session();
    return command;
}

// The helper's id as the shell printed it; 0 when the shell ended first.
pid_t read_pid(platform::Child& child) {
    platform::UniqueFd out = child.take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    pid_t pid = 0;
    std::from_chars(line.data(), line.data() + line.size(), pid);
    return pid;
}

// One piece of work on a thread of its own: it starts the shell, waits for
// it and keeps what it saw until its run ends.
struct Work {
    std::optional<platform::ExitStatus> status;
    std::atomic<pid_t> leader = 0;
    std::atomic<pid_t> helper = 0;
    std::atomic<bool> done = false;
    std::thread thread;

    explicit Work(ChildWork::Run run, std::atomic<int>& started)
        : thread([this, run = std::move(run), &started]() mutable {
              if (auto child = run.spawn(shell_with_helper())) {
                  leader = child->id();
                  helper = read_pid(*child);
                  ++started;
                  if (auto ended = child->wait()) status = *ended;
              }
              done = true;
          }) {}
};

// The work of one test. However the test ends, a failed check included, the
// exit is called, whatever group still runs is killed, every thread is
// joined, and a helper left running fails the test.
struct Works {
    ChildWork children;
    std::vector<std::unique_ptr<Work>> work;

    ~Works() {
        (void)children.end_all(10s);
        for (auto& w : work) {
            // Should the exit have missed a group, its wait would never end.
            if (const pid_t leader = w->leader; leader > 0 && !w->done) ::kill(-leader, SIGKILL);
            w->thread.join();
            if (const pid_t helper = w->helper; helper > 0 && !ends_soon(helper)) {
                ADD_FAILURE() << "helper " << helper << " was left behind";
                ::kill(helper, SIGKILL);
            }
        }
    }
};

TEST(ChildWork, TheExitKillsEveryRunningChildWithItsGroupAndWaitsForTheWork) {
    Works works;
    std::atomic<int> started{0};
    for (int i = 0; i < 2; ++i) {
        auto run = works.children.begin();
        ASSERT_TRUE(run.has_value());
        works.work.push_back(std::make_unique<Work>(std::move(*run), started));
    }
    for (int i = 0; i < 10'000 && started.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(started.load(), 2);
    for (auto& w : works.work) ASSERT_GT(w->helper.load(), 0) << "the shell printed no helper";

    EXPECT_TRUE(works.children.end_all(10s)) << "the work never ended";
    for (auto& w : works.work) {
        // end_all came back only after each run ended, so the status is there.
        EXPECT_TRUE(w->done);
        ASSERT_TRUE(w->status.has_value());
        EXPECT_EQ(w->status->signal(), SIGKILL);
        EXPECT_TRUE(ends_soon(w->helper)) << "the helper in the child's group outlived the exit";
    }
}

TEST(ChildWork, AfterTheExitNoRunAndNoChildStarts) {
    ChildWork children;
    auto early = children.begin();
    ASSERT_TRUE(early.has_value());
    // Joined, not left to terminate the program, should a check below fail.
    std::jthread ending([&] { EXPECT_TRUE(children.end_all(10s)); });
    for (int i = 0; i < 10'000 && !children.ended(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(children.ended());

    // A run that began before the exit may not start its child after it.
    auto refused = early->spawn(shell_with_helper());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), exit_under_way);
    EXPECT_FALSE(children.begin().has_value());
    early.reset();
}

TEST(ChildWork, AChildRunsOnlyOnceWhatComesBeforeItIsDoneAndNeverOnceTheExitCame) {
    enum class Before { done, fails, exit_meanwhile };
    struct Case {
        const char* name;
        Before before;
        bool acts;
    };
    const Case cases[] = {
        {"done: it runs, and each moment is offered to hold it", Before::done, true},
        {"failed: it never runs, and the failure is the run's", Before::fails, false},
        {"the exit came meanwhile: it never runs", Before::exit_meanwhile, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::ScratchDir dir;
        const std::filesystem::path folder = dir.path();
        ChildWork children;
        std::vector<std::pair<ChildMoment, pid_t>> moments;
        children.hold_children([&](ChildMoment moment, pid_t pid) { moments.emplace_back(moment, pid); });
        platform::Command command("/bin/sh");
        command.args({"-c", "echo acted > acted"}).current_dir(folder).new_session();
        pid_t held = 0;
        {
            auto run = children.begin();
            ASSERT_TRUE(run.has_value());
            auto child = run->spawn(command, [&](pid_t pid) -> std::expected<void, std::string> {
                held = pid;
                // Nothing of it has run yet: it waits to be let go.
                EXPECT_TRUE(platform::testing::comes_to_wait_in_read(pid));
                EXPECT_FALSE(std::filesystem::exists(folder / "acted"));
                if (c.before == Before::fails) return std::unexpected(std::string("no record"));
                // The exit kills the held child; this run has not ended, so it is not waited for.
                if (c.before == Before::exit_meanwhile) {
                    EXPECT_FALSE(children.end_all(0ms));
                }
                return {};
            });
            if (c.before == Before::fails) {
                ASSERT_FALSE(child.has_value());
                EXPECT_EQ(child.error(), "no record");
            }
            // Killed by the exit while held, whether or not letting it go noticed.
            if (child) {
                auto status = child->wait();
                ASSERT_TRUE(status.has_value());
                EXPECT_EQ(status->success(), c.acts);
            }
        }
        EXPECT_GT(held, 0);
        EXPECT_EQ(std::filesystem::exists(folder / "acted"), c.acts);
        using Moments = std::vector<std::pair<ChildMoment, pid_t>>;
        if (c.acts) {
            EXPECT_EQ(moments, (Moments{{ChildMoment::held, held}, {ChildMoment::let_go, held}}));
        } else if (c.before == Before::fails) {
            EXPECT_EQ(moments, Moments{});
        } else {
            ASSERT_FALSE(moments.empty());
            EXPECT_EQ(moments.front(), std::pair(ChildMoment::held, held));
        }
    }
}

TEST(ChildWork, TheExitWaitsForAWorkThatDoesNotEndOnlyUpToItsLimit) {
    ChildWork children;
    auto stuck = children.begin();
    ASSERT_TRUE(stuck.has_value());
    EXPECT_FALSE(children.end_all(20ms));
    stuck.reset();
    EXPECT_TRUE(children.end_all(0ms));
}

}  // namespace
}  // namespace qm::work
