/*
 * Gives Unix time from whichever clock is in use, and implements the real clock and a hand-moved
 * one. FakeClock keeps its times, sleeper count and slept total under one mutex, and one condition
 * variable serves both blocked sleepers and threads waiting for sleepers. Its sleeps in advance
 * mode and its advance() change the times under the lock, then call the watchers after releasing
 * it.
 */
#include "platform/clock.h"

#include <thread>

namespace qm::platform {

namespace {

// Fractions are dropped: 1999 ms gives 1 second. A negative count becomes 0 instead of wrapping to
// a huge unsigned number.
template <class Unit>
std::uint64_t since_epoch(Clock::Wall wall) {
    const auto count = std::chrono::duration_cast<Unit>(wall.time_since_epoch()).count();
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

std::uint64_t Clock::unix_seconds() { return since_epoch<std::chrono::seconds>(wall_now()); }
std::uint64_t Clock::unix_ms() { return since_epoch<std::chrono::milliseconds>(wall_now()); }
std::uint64_t Clock::unix_ns() { return since_epoch<std::chrono::nanoseconds>(wall_now()); }

Clock::Wall SystemClock::wall_now() { return std::chrono::system_clock::now(); }
Clock::Monotonic SystemClock::monotonic_now() { return std::chrono::steady_clock::now(); }
void SystemClock::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

// The monotonic clock starts an hour past its zero, so subtracting up to an hour from it stays
// non-negative.
FakeClock::FakeClock(SleepMode mode, std::int64_t unix_ms)
    : mode_(mode), wall_(std::chrono::milliseconds(unix_ms)), monotonic_(std::chrono::hours(1)) {}

Clock::Wall FakeClock::wall_now() {
    std::lock_guard lock(mutex_);
    return wall_;
}

Clock::Monotonic FakeClock::monotonic_now() {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

void FakeClock::sleep_for(std::chrono::nanoseconds duration) {
    // A negative sleep counts as zero, so sleeping never turns the clocks back.
    if (duration < std::chrono::nanoseconds::zero()) duration = std::chrono::nanoseconds::zero();
    std::unique_lock lock(mutex_);
    // Counted before any blocking, so slept() includes sleeps still in progress.
    slept_ += duration;
    if (mode_ == SleepMode::advance) {
        wall_ += std::chrono::duration_cast<Wall::duration>(duration);
        monotonic_ += duration;
        changed_.notify_all();
        // tell_watchers takes this non-recursive mutex itself, so it must be released first.
        lock.unlock();
        tell_watchers();
        return;
    }
    // The deadline is monotonic, so set_wall neither ends nor prolongs a sleep.
    const Monotonic until = monotonic_ + duration;
    ++sleepers_;
    // Wakes wait_for_sleepers, which shares this condition variable.
    changed_.notify_all();
    changed_.wait(lock, [&] { return monotonic_ >= until; });
    --sleepers_;
    changed_.notify_all();
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
    {
        std::lock_guard lock(mutex_);
        wall_ += std::chrono::duration_cast<Wall::duration>(duration);
        monotonic_ += duration;
        changed_.notify_all();
    }
    tell_watchers();
}

// The list holds weak pointers only; the returned ClockWatch owns the callback, so dropping it
// ends the watch. Expired entries are cleared at the next call.
ClockWatch FakeClock::watch(std::function<void()> moved) {
    auto watcher = std::make_shared<const Watcher>(std::move(moved));
    std::lock_guard lock(mutex_);
    std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    watchers_.push_back(watcher);
    return ClockWatch(std::const_pointer_cast<Watcher>(watcher));
}

// Live callbacks are gathered under the lock and run outside it, so they may read the clock or add
// a watch. The shared pointers keep each one alive while it runs.
void FakeClock::tell_watchers() {
    std::vector<std::shared_ptr<const Watcher>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& w : watchers_)
            if (auto watcher = w.lock()) live.push_back(std::move(watcher));
    }
    for (const auto& watcher : live) (*watcher)();
}

void FakeClock::set_wall(Wall wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

void FakeClock::set_unix_ms(std::int64_t unix_ms) { set_wall(Wall(std::chrono::milliseconds(unix_ms))); }

// In advance mode nobody is counted as asleep, so a count above zero would wait forever.
void FakeClock::wait_for_sleepers(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepers_ >= count; });
}

std::size_t FakeClock::sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

std::chrono::nanoseconds FakeClock::slept() {
    std::lock_guard lock(mutex_);
    return slept_;
}

// Never destroyed: threads nobody joins sleep on it until the process ends,
// which is after exit() has run static destructors.
SystemClock& system_clock() {
    static SystemClock* const clock = new SystemClock;
    return *clock;
}

}  // namespace qm::platform
