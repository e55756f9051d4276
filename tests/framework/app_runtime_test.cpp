// The application's runtime: the pool and timers of work, kept by the
// application's clock.

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform/clock.h"

namespace qm::framework {
namespace {

using namespace std::chrono_literals;

// An application's runtime keeps time by the application's clock, so a
// test's fake clock drives the timers of the application it builds; without
// one, both keep real time.
TEST(RuntimeTimers, FollowTheApplicationsClock) {
    auto clock = std::make_shared<platform::FakeClock>();
    testing::Harness with_clock;
    with_clock.builder.clock(clock);
    App& app = with_clock.start();
    EXPECT_EQ(&app.clock(), clock.get());
    std::promise<void> fired;
    app.runtime().after(1h, [&] { fired.set_value(); });
    auto done = fired.get_future();
    EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
    clock->advance(1h);
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);

    testing::Harness without;
    EXPECT_EQ(&without.start().clock(), &platform::system_clock());
    std::promise<void> real;
    without.app->runtime().after(5ms, [&] { real.set_value(); });
    EXPECT_EQ(real.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qm::framework
