#pragma once
// Keeps version operations apart: one busy flag for the one version operation
// that may run at a time, and the record of the services stopped before an
// update installer ran. Registered only in an update-capable build.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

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

// One version operation's hold on `busy`: clears the flag when it is dropped,
// however the operation ends (a thrown exception, or a task that never ran,
// included). Moving it hands the duty on; only one hold clears.
class BusyHold {
public:
    BusyHold(BusyHold&& other) noexcept : busy_(std::move(other.busy_)) {}
    BusyHold& operator=(BusyHold&&) = delete;
    BusyHold(const BusyHold&) = delete;
    ~BusyHold() {
        if (busy_) busy_->store(false);
    }

private:
    friend std::optional<BusyHold> try_take_busy(UpdateGate& gate);
    explicit BusyHold(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
    std::shared_ptr<std::atomic<bool>> busy_;
};

// Sets `busy` with one atomic swap; none when another operation holds it.
std::optional<BusyHold> try_take_busy(UpdateGate& gate);

}  // namespace qm::stable_update
