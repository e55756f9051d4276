// Threads nobody joins, and the wait for them at exit: it ends as soon as the
// last one has ended, or at its limit while one runs on.

#include "work/detached_thread.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/files.h"

namespace qm::work {
namespace {

using namespace std::chrono_literals;

// How long a drain that should already be over gets before the test says it
// hangs; only a broken drain ever waits for it.
constexpr std::chrono::milliseconds hang_guard = 10s;

// Detached work that runs until the test lets it end. What it holds records
// how many detached threads were still counted when it was dropped.
struct HeldWork {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::shared_ptr<std::atomic<long>> running_when_dropped = std::make_shared<std::atomic<long>>(-1);

    struct Holding {
        std::shared_ptr<std::atomic<long>> seen;
        ~Holding() { *seen = static_cast<long>(detached_running()); }
    };

    void spawn(bool throws) {
        spawn_detached("held work", [released = released, holding = std::make_shared<Holding>(running_when_dropped),
                                     throws] {
            released.wait();
            if (throws) throw std::runtime_error("boom");
        });
    }
};

// drain_detached on a thread of its own, so that the test can act meanwhile.
struct DrainThread {
    std::future<bool> result;
    pid_t tid = 0;

    DrainThread(std::chrono::milliseconds limit, platform::Clock& clock) {
        std::promise<pid_t> started;
        auto started_tid = started.get_future();
        result = std::async(std::launch::async, [limit, &clock, started = std::move(started)]() mutable {
            started.set_value(::gettid());
            return drain_detached(limit, clock);
        });
        tid = started_tid.get();
    }

    // Waits until the drain sleeps, having found work still running, so that
    // what the test does next happens while it waits; false if it returned.
    bool asleep() {
        const auto stat_file = std::filesystem::path("/proc/self/task") / std::to_string(tid) / "stat";
        for (auto waited = 0ms; waited < hang_guard; waited += 1ms) {
            if (result.wait_for(0ms) == std::future_status::ready) return false;
            const std::string stat = platform::read_file(stat_file, 64 * 1024).value_or("");
            const auto close = stat.rfind(')');
            if (close != std::string::npos && stat.compare(close + 2, 1, "S") == 0) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
};

TEST(DetachedThread, TheExitDrainReturnsAsSoonAsTheWorkHasEnded) {
    struct Case {
        const char* name;
        bool throws;
        const char* error_line;
    };
    const Case cases[] = {
        {"work that returns", false, ""},
        {"work that throws", true, "held work panicked: boom\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(detached_running(), 0u);
        platform::FakeClock clock;
        HeldWork work;
        work.spawn(c.throws);
        EXPECT_EQ(detached_running(), 1u);

        ::testing::internal::CaptureStderr();
        DrainThread drain(1h, clock);
        ASSERT_TRUE(drain.asleep()) << "the drain did not wait for the running work";
        auto& drained = drain.result;
        work.release.set_value();
        // The clock never moves: only the end of the work can end the drain.
        const bool in_time = drained.wait_for(hang_guard) == std::future_status::ready;
        if (!in_time) clock.advance(2h);  // lets a drain that waits out its limit go
        EXPECT_TRUE(in_time) << "the drain waited for its limit although the work had ended";
        EXPECT_TRUE(drained.get());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error_line);
        EXPECT_EQ(detached_running(), 0u);
        EXPECT_EQ(*work.running_when_dropped, 1) << "what the work held outlived its count";
    }
}

TEST(DetachedThread, TheExitDrainGivesUpAtItsLimitWhileWorkRunsOn) {
    ASSERT_EQ(detached_running(), 0u);
    platform::FakeClock clock;
    HeldWork work;
    work.spawn(false);

    DrainThread drain(10s, clock);
    auto& drained = drain.result;
    // The drain reads its start on its own thread: move the clock on until it
    // has seen its limit pass.
    bool gave_up = false;
    for (auto waited = 0ms; !gave_up && waited < hang_guard; waited += 10ms) {
        clock.advance(10s);
        gave_up = drained.wait_for(10ms) == std::future_status::ready;
    }
    work.release.set_value();  // lets a drain that waits for the work go
    EXPECT_TRUE(gave_up) << "the drain did not end at its limit";
    EXPECT_FALSE(drained.get()) << "the drain said the work had ended while it ran";

    // Once the work ends, a drain sees everything ended.
    EXPECT_TRUE(DrainThread(1h, clock).result.get());
    EXPECT_EQ(detached_running(), 0u);
}

}  // namespace
}  // namespace qm::work
