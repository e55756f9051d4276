#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// Threads that nobody joins keep sleeping on the real clock while exit()
// runs static destructors. A handler registered before the clock is first
// used runs after anything destroyed at exit that was made later.
TEST(SystemClockTest, OutlivesTheStaticDestructorsAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(+[] {
                system_clock().sleep_for(1ms);
                std::_Exit(system_clock().unix_ms() > 0 ? 7 : 8);
            });
            (void)system_clock().monotonic_now();
            std::exit(0);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(FakeClockTest, SleepAdvancesBothClocksAtOnce) {
    FakeClock clock(FakeClock::SleepMode::advance, 1'000);
    const auto start = clock.monotonic_now();
    clock.sleep_for(300ms);
    clock.sleep_for(-5ms);  // a negative sleep is no sleep
    EXPECT_EQ(clock.monotonic_now() - start, 300ms);
    EXPECT_EQ(clock.unix_seconds(), 1u);  // whole seconds only
    EXPECT_EQ(clock.unix_ms(), 1'300u);
    EXPECT_EQ(clock.unix_ns(), 1'300'000'000u);
    EXPECT_EQ(clock.slept(), 300ms);
}

TEST(FakeClockTest, WallTimeBeforeTheEpochReadsAsZero) {
    FakeClock clock;
    clock.set_unix_ms(-5'000);
    EXPECT_EQ(clock.unix_seconds(), 0u);
    EXPECT_EQ(clock.unix_ms(), 0u);
    EXPECT_EQ(clock.unix_ns(), 0u);
    const auto before = clock.monotonic_now();
    clock.set_unix_ms(42);  // the monotonic clock does not follow the wall clock
    EXPECT_EQ(clock.unix_ms(), 42u);
    EXPECT_EQ(clock.monotonic_now(), before);
}

TEST(FakeClockTest, BlockingSleepEndsOnlyWhenAdvancedFarEnough) {
    FakeClock clock(FakeClock::SleepMode::block);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleep_for(300ms);
        woke = true;
    });
    clock.wait_for_sleepers(1);
    clock.advance(200ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_FALSE(woke);
    clock.advance(100ms);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.sleepers(), 0u);
}

// One real clock for the whole program; an application built with another
// clock reads that one instead (tests/framework/app_runtime_test.cpp).
TEST(SystemClockTest, IsOneClockReadingTheSystemTime) {
    const auto system_ms = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
    EXPECT_GE(system_clock().unix_ms() + 2'000, system_ms);  // same clock, taken moments apart
    EXPECT_LE(system_clock().unix_ms(), system_ms + 2'000);
    EXPECT_EQ(&system_clock(), &system_clock());
    EXPECT_TRUE(system_clock().moves_by_itself());
}

// A thread waiting for a moment on a fake clock learns of every move of it,
// however the clock was moved, for as long as it keeps its watch.
TEST(FakeClockTest, WatchersHearEveryMoveWhileTheyWatch) {
    FakeClock clock(FakeClock::SleepMode::advance);
    EXPECT_FALSE(clock.moves_by_itself());
    int heard = 0;
    {
        ClockWatch watch = clock.watch([&] { ++heard; });
        clock.advance(1s);
        clock.sleep_for(2s);  // an advance-mode sleep moves the clock too
        clock.set_unix_ms(5);  // the wall clock alone: no move of the monotonic one
        EXPECT_EQ(heard, 2);
    }
    clock.advance(1s);
    EXPECT_EQ(heard, 2) << "a dropped watch is not told";
    EXPECT_TRUE(SystemClock().moves_by_itself());
}

}  // namespace
}  // namespace qm::platform
