#include "platform/poison_lock.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/poison.h"

namespace qm::platform {
namespace {

using qm::testing::poison;

TEST(PoisonLockTest, OnlyAnExceptionWhileHeldPoisons) {
    PoisonLock<int> lock;
    {
        auto guard = lock.lock();
        *guard = 5;
    }
    EXPECT_FALSE(lock.is_poisoned());
    // An exception already in flight when the guard was taken is not this holder's failure.
    try {
        struct TakesLockWhileUnwinding {
            PoisonLock<int>& lock;
            ~TakesLockWhileUnwinding() { auto guard = lock.lock(); }
        } taker{lock};
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(lock.is_poisoned());
    poison(lock);
    EXPECT_TRUE(lock.is_poisoned());
    auto guard = lock.lock();
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, 5);
}

TEST(PoisonLockTest, TryLockFailsOnlyWhileHeld) {
    PoisonLock<int> lock;
    {
        auto held = lock.lock();
        bool taken = true;
        // another thread, so the attempt is not a recursive lock of our own mutex
        std::thread([&] { taken = lock.try_lock().has_value(); }).join();
        EXPECT_FALSE(taken);
    }
    auto guard = lock.try_lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 7;
    guard.reset();
    poison(lock);
    auto after = lock.try_lock();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->poisoned());
    EXPECT_EQ(**after, 7);
}

}  // namespace
}  // namespace qm::platform
