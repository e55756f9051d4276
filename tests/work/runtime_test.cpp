#include "work/runtime.h"

#include <atomic>
#include <latch>
#include <mutex>
#include <vector>
#include <set>
#include <stdexcept>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace qm::work {
namespace {

using namespace std::chrono_literals;

TEST(TaskFailureText, MatchesTheRuntimeForms) {
    struct Case {
        TaskFailure failure;
        std::string text;
    };
    const Case cases[] = {
        {{7, TaskFailure::Kind::panicked, std::nullopt}, "task 7 panicked"},
        {{8, TaskFailure::Kind::panicked, "boom"}, "task 8 panicked with message \"boom\""},
        {{9, TaskFailure::Kind::panicked, "say \"hi\"\nnow"}, "task 9 panicked with message \"say \\\"hi\\\"\\nnow\""},
        {{10, TaskFailure::Kind::cancelled, std::nullopt}, "task 10 was cancelled"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.failure.text(), c.text);
}

TEST(Runtime, TaskIdsCountUpAcrossBothPools) {
    Runtime rt({.worker_threads = 2});
    auto a = rt.spawn([] { return 1; });
    auto b = rt.spawn_blocking([] { return 2; });
    auto c = rt.spawn([] { return 3; });
    EXPECT_LT(a.id(), b.id());
    EXPECT_LT(b.id(), c.id());
    EXPECT_EQ(rt.last_task_id(), c.id());
    EXPECT_EQ(a.join().value() + b.join().value() + c.join().value(), 6);
}

TEST(Runtime, AThrowingTaskIsReportedWithItsIdAndMessage) {
    Runtime rt({.worker_threads = 2});
    auto std_error = rt.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    auto odd_error = rt.spawn([] { throw 42; });
    auto fine = rt.spawn([] {});

    auto r1 = std_error.join();
    ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(r1.error().id, std_error.id());
    EXPECT_EQ(r1.error().text(), "task " + std::to_string(std_error.id()) + " panicked with message \"disk on fire\"");

    auto r2 = odd_error.join();
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().text(), "task " + std::to_string(odd_error.id()) + " panicked");

    EXPECT_TRUE(fine.join().has_value());
    // The pool survives a panicking task.
    EXPECT_EQ(rt.spawn([] { return 5; }).join().value(), 5);
}

TEST(Runtime, BlockingPoolGrowsSoBlockedTasksDoNotStarveEachOther) {
    constexpr int kTasks = 24;  // far more than the workers
    Runtime rt({.worker_threads = 2});
    std::latch all_running(kTasks);
    std::vector<TaskHandle<void>> handles;
    for (int i = 0; i < kTasks; ++i)
        handles.push_back(rt.spawn_blocking([&] {
            all_running.count_down();
            all_running.wait();  // only returns once every task runs at the same time
        }));
    for (auto& h : handles) ASSERT_TRUE(h.join_for(10s).has_value()) << "blocking tasks were serialised";
    EXPECT_GE(rt.blocking_thread_count(), 1u);
}

TEST(Runtime, ThenRunsTheContinuationWithTheResult) {
    Runtime rt({.worker_threads = 2});
    std::promise<std::string> got;
    auto gate = std::make_shared<std::latch>(1);
    auto h = rt.spawn_blocking([gate] {
        gate->wait();
        return std::string("done");
    });
    h.then([&](std::expected<std::string, TaskFailure> r) { got.set_value(r.value_or("failed")); });
    gate->count_down();
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "done");

    // A continuation attached after the end still runs, with the failure.
    std::promise<std::string> late;
    auto failed = rt.spawn([]() -> std::string { throw std::runtime_error("x"); });
    failed.join();
    failed.then([&](auto r) { late.set_value(r ? *r : r.error().text()); });
    auto lf = late.get_future();
    ASSERT_EQ(lf.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(lf.get(), "task " + std::to_string(failed.id()) + " panicked with message \"x\"");
}

TEST(Runtime, ShutdownCancelsWorkThatHasNotStarted) {
    Runtime rt({.worker_threads = 1});
    std::latch release(1);
    std::latch started(1);
    auto busy = rt.spawn([&] {
        started.count_down();
        release.wait();
    });
    started.wait();
    auto queued = rt.spawn([] { return 1; });
    rt.shutdown();
    auto r = queued.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "task " + std::to_string(queued.id()) + " was cancelled");
    // Work spawned after shutdown is cancelled at once.
    EXPECT_FALSE(rt.spawn_blocking([] { return 2; }).join().has_value());
    release.count_down();
    EXPECT_TRUE(busy.join().has_value());
}

// Tasks taken in turn run one at a time in the order they were spawned, even
// when the first of them blocks, while other blocking tasks run beside them;
// the lane goes on after a task that throws, and a shutdown cancels the ones
// still waiting.
TEST(Runtime, TasksTakenInTurnRunOneAtATimeInOrderBesideOtherWork) {
    Runtime rt({.worker_threads = 2});
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
    std::latch release_first(1);
    auto note = [&](int n) {
        const int now = ++running;
        int seen = most_at_once.load();
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard lock(m);
            order.push_back(n);
        }
        std::this_thread::sleep_for(2ms);  // long enough to overlap a task that ran beside it
        --running;
    };
    std::vector<TaskHandle<void>> handles;
    handles.push_back(rt.spawn_blocking_in_turn([&] {
        release_first.wait();
        note(0);
    }));
    handles.push_back(rt.spawn_blocking_in_turn([]() { throw std::runtime_error("one fails"); }));
    for (int n = 1; n <= 8; ++n) handles.push_back(rt.spawn_blocking_in_turn([&, n] { note(n); }));
    // Blocking work beside the lane is not held up by the blocked first task.
    EXPECT_TRUE(rt.spawn_blocking([] { return 1; }).join_for(10s).has_value()) << "the lane held up the blocking pool";
    release_first.count_down();
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const auto ended = handles[i].join_for(10s);
        ASSERT_TRUE(ended.has_value()) << "task " << i << " taken in turn never ran";
        EXPECT_EQ(ended->has_value(), i != 1) << "task " << i;
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(most_at_once.load(), 1) << "two tasks taken in turn ran at once";

    std::latch release(1);
    std::latch started(1);
    auto busy = rt.spawn_blocking_in_turn([&] {
        started.count_down();
        release.wait();
    });
    started.wait();
    auto waiting = rt.spawn_blocking_in_turn([] { return 2; });
    rt.shutdown();
    const auto cancelled = waiting.join();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().text(), "task " + std::to_string(waiting.id()) + " was cancelled");
    release.count_down();
    EXPECT_TRUE(busy.join().has_value());
}

// A task taken in turn that leaves the lane lets the tasks behind it start
// while it goes on; they still run one at a time, in order, and a second
// leave (or one outside the lane) changes nothing.
TEST(Runtime, ATaskThatLeavesTheLaneNoLongerHoldsUpTheTasksBehindIt) {
    Runtime rt({.worker_threads = 2});
    std::mutex m;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        std::lock_guard lock(m);
        order.push_back(std::move(what));
    };
    leave_lane();  // not in a lane: nothing
    std::latch left(1), release(1), second_running(1), release_second(1);
    auto first = rt.spawn_blocking_in_turn([&] {
        note("first");
        leave_lane();
        leave_lane();
        left.count_down();
        release.wait();
        note("first ends");
    });
    auto second = rt.spawn_blocking_in_turn([&] {
        note("second");
        second_running.count_down();
        release_second.wait();
    });
    auto third = rt.spawn_blocking_in_turn([&] { note("third"); });
    left.wait();
    // The second runs while the first still waits; the third waits for the second.
    for (int i = 0; i < 1000 && !second_running.try_wait(); ++i) std::this_thread::sleep_for(10ms);
    const bool second_began = second_running.try_wait();
    if (!second_began) {
        release.count_down();
        release_second.count_down();
    }
    ASSERT_TRUE(second_began) << "the task behind the one that left the lane never began";
    {
        std::lock_guard lock(m);
        EXPECT_EQ(order, (std::vector<std::string>{"first", "second"})) << "the third overtook the second";
    }
    release_second.count_down();
    ASSERT_TRUE(third.join_for(10s).has_value()) << "the lane did not go on after the second";
    release.count_down();
    ASSERT_TRUE(first.join_for(10s).has_value());
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "first ends"}));
}

TEST(RuntimeTimers, FireWhenTheClockReachesThemAndNotWhenCancelled) {
    auto clock = std::make_shared<platform::FakeClock>();
    Runtime rt({.worker_threads = 2, .clock = clock});
    std::atomic<int> fired_a{0}, fired_b{0}, fired_c{0};
    auto a = rt.after(100ms, [&] { ++fired_a; });
    auto b = rt.after(300ms, [&] { ++fired_b; });
    auto c = rt.after(200ms, [&] { ++fired_c; });
    EXPECT_TRUE(c.cancel());
    EXPECT_FALSE(c.cancel());

    auto wait_for = [](const std::atomic<int>& v, int want) {
        for (int i = 0; i < 20000 && v.load() != want; ++i) std::this_thread::sleep_for(1ms);
        return v.load() == want;
    };
    clock->advance(99ms);
    std::this_thread::sleep_for(20ms);  // give a wrongly firing timer the chance to show itself
    EXPECT_EQ(fired_a.load(), 0);

    clock->advance(1ms);
    EXPECT_TRUE(wait_for(fired_a, 1));
    EXPECT_FALSE(a.active());
    EXPECT_TRUE(b.active());

    clock->advance(500ms);
    EXPECT_TRUE(wait_for(fired_b, 1));
    EXPECT_EQ(fired_c.load(), 0);
    EXPECT_FALSE(b.cancel()) << "a fired timer cannot be cancelled";
}

TEST(RuntimeTimers, SteadyClockTimerFires) {
    Runtime rt({.worker_threads = 2});
    std::promise<void> fired;
    rt.after(5ms, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qm::work
