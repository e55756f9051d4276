#pragma once
// Keeps version operations apart: one busy flag for the one version operation
// that may run at a time, and the record of the services stopped before an
// update installer ran. Registered only in an update-capable build.

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/poison_lock.h"

namespace qm::stable_update {

// What `stopped_services` holds: nothing recorded, or what was running when
// the services were stopped for an installer.
inline constexpr std::uint8_t services_not_recorded = 255;
inline constexpr std::uint8_t services_backend_not_running = 0;
inline constexpr std::uint8_t services_backend_was_running = 1;
inline constexpr std::uint8_t services_backend_was_live = 2;       // running and shown in the live window

struct UpdateGate {
    UpdateGate();  // busy false, nothing recorded

    // Shared so that a running operation keeps its own reference.
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    platform::PoisonLock<std::uint8_t> stopped_services;
};

}  // namespace qm::stable_update
