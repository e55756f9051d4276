#pragma once
// The real clock, except that every sleep lasts a fixed, shorter time: lets a
// test run the authorization poller at its own pace without changing it.

#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace qm::tools {

class ShortSleepClock final : public platform::Clock {
public:
    explicit ShortSleepClock(std::chrono::milliseconds sleep) : sleep_(sleep) {}
    Wall wall_now() override { return real_.wall_now(); }
    Monotonic monotonic_now() override { return real_.monotonic_now(); }
    void sleep_for(std::chrono::nanoseconds) override { std::this_thread::sleep_for(sleep_); }

private:
    platform::SystemClock real_;
    std::chrono::milliseconds sleep_;
};

}  // namespace qm::tools
