#pragma once
// The program's view of time: wall time, monotonic time and sleeping, behind
// an interface that tests replace, so that nothing timed needs real waiting.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::platform {

// A watch kept on a clock's moves (Clock::watch); it ends when this is dropped.
class ClockWatch {
public:
    ClockWatch() = default;
    explicit ClockWatch(std::shared_ptr<void> token) : token_(std::move(token)) {}

private:
    std::shared_ptr<void> token_;
};

class Clock {
public:
    using Monotonic = std::chrono::steady_clock::time_point;
    using Wall = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual Wall wall_now() = 0;
    virtual Monotonic monotonic_now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

    // False for a clock whose time moves only when a test moves it: a thread
    // that waits for a moment on such a clock waits for a move (see watch()),
    // never for real time to pass.
    virtual bool moves_by_itself() const { return true; }
    // Calls `moved` (on the moving thread) after each move of this clock's
    // time other than by passing, until the watch is dropped. A clock that
    // moves by itself never calls it.
    virtual ClockWatch watch(std::function<void()> moved) {
        (void)moved;
        return {};
    }

    // Whole seconds / milliseconds / nanoseconds since the Unix epoch; 0 when
    // the clock reads earlier than the epoch.
    std::uint64_t unix_seconds();
    std::uint64_t unix_ms();
    std::uint64_t unix_ns();
};

// The real clocks and a real sleep.
class SystemClock final : public Clock {
public:
    Wall wall_now() override;
    Monotonic monotonic_now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;
};

// A clock that moves only when told to. In `advance` mode a sleep moves both
// clocks forward by its duration and returns at once; in `block` mode a sleep
// waits until another thread has advanced the clock far enough. Watchers hear
// of every move of the monotonic clock.
class FakeClock final : public Clock {
public:
    enum class SleepMode { advance, block };

    explicit FakeClock(SleepMode mode = SleepMode::advance, std::int64_t unix_ms = 1'700'000'000'000);

    Wall wall_now() override;
    Monotonic monotonic_now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;
    bool moves_by_itself() const override { return false; }
    ClockWatch watch(std::function<void()> moved) override;

    // Moves both clocks forward and wakes the sleepers whose time has come.
    void advance(std::chrono::nanoseconds duration);
    // Sets the wall clock alone (the monotonic clock never goes back).
    void set_wall(Wall wall);
    void set_unix_ms(std::int64_t unix_ms);

    // In block mode: waits (on the sleepers, not on time) until at least
    // `count` threads are asleep in sleep_for.
    void wait_for_sleepers(std::size_t count);
    std::size_t sleepers();
    // Total time slept through sleep_for so far.
    std::chrono::nanoseconds slept();

private:
    using Watcher = std::function<void()>;
    // Tells the live watchers, outside the lock.
    void tell_watchers();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::weak_ptr<const Watcher>> watchers_;
    SleepMode mode_;
    Wall wall_;
    Monotonic monotonic_;
    std::size_t sleepers_ = 0;
    std::chrono::nanoseconds slept_{0};
};

// The real clock: one for the whole program, never destroyed, so that threads
// nobody joins (a poller, a bring-up) may sleep on it until the process ends.
// Timed code reads the clock its application was built with (App::clock())
// or the one its caller hands it; this is what those are when nobody gave
// another.
SystemClock& system_clock();

}  // namespace qm::platform
