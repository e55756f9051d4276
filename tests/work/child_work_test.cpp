// The exit's end of the external programs the work on the home runs: every
// child of a running run is killed with its group, the exit waits for the
// work to see that, and nothing starts afterwards.

#include "work/child_work.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/process_state.h"

namespace qm::work {
namespace {

using namespace std::chrono_literals;
using platform::testing::ends_soon;

// A shell that leaves a helper in its group, prints the helper's id and
// waits; both live ten minutes unless they are killed.
platform::Command shell_with_helper() {
    platform::Command command("/bin/sh");
    command.args({"-c", "sleep 600 & echo $!; exec sleep 600"});
    command.stdin_to(platform::Stdio::null()).stdout_to(platform::Stdio::pipe()).new_process_group();
    return command;
}

pid_t read_pid(platform::Child& child) {
    platform::UniqueFd out = child.take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return static_cast<pid_t>(std::stol(line));
}

// One piece of work on a thread of its own: it starts the shell, waits for
// it and keeps what it saw until its run ends.
struct Work {
    std::optional<platform::ExitStatus> status;
    pid_t leader = 0;
    pid_t helper = 0;
    std::thread thread;

    explicit Work(ChildWork::Run run, std::atomic<int>& started)
        : thread([this, run = std::move(run), &started]() mutable {
              auto child = run.spawn(shell_with_helper());
              if (!child) return;
              leader = child->id();
              helper = read_pid(*child);
              ++started;
              if (auto ended = child->wait()) status = *ended;
          }) {}
};

TEST(ChildWork, TheExitKillsEveryRunningChildWithItsGroupAndWaitsForTheWork) {
    ChildWork children;
    std::atomic<int> started{0};
    std::vector<std::unique_ptr<Work>> work;
    for (int i = 0; i < 2; ++i) {
        auto run = children.begin();
        ASSERT_TRUE(run.has_value());
        work.push_back(std::make_unique<Work>(std::move(*run), started));
    }
    for (int i = 0; i < 10'000 && started.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(started.load(), 2);

    EXPECT_TRUE(children.end_all(10s)) << "the work never ended";
    for (auto& w : work) {
        // end_all came back only after each run ended, so the status is there.
        ASSERT_TRUE(w->status.has_value());
        EXPECT_EQ(w->status->signal(), SIGKILL);
        EXPECT_TRUE(ends_soon(w->helper)) << "the helper in the child's group outlived the exit";
        w->thread.join();
    }
}

TEST(ChildWork, AfterTheExitNoRunAndNoChildStarts) {
    ChildWork children;
    auto early = children.begin();
    ASSERT_TRUE(early.has_value());
    std::thread ending([&] { EXPECT_TRUE(children.end_all(10s)); });
    for (int i = 0; i < 10'000 && !children.ended(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(children.ended());

    // A run that began before the exit may not start its child after it.
    auto refused = early->spawn(shell_with_helper());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), exit_under_way);
    EXPECT_FALSE(children.begin().has_value());
    early.reset();
    ending.join();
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
