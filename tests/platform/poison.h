#pragma once
// Leaves a PoisonLock poisoned, as a holder that failed with an exception does.

#include <stdexcept>

#include "platform/poison_lock.h"

namespace qm::testing {

template <class T>
void poison(platform::PoisonLock<T>& lock) {
    try {
        auto guard = lock.lock();
        throw std::runtime_error("failure while holding the lock");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace qm::testing
