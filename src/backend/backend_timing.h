#pragma once
// How long a bring-up waits for the backend's health, and the clock the
// authorization poller of a live session sleeps on. The program runs with
// the defaults (90 seconds; 1.5 seconds between polls on its own clock);
// tests and the headless driver give shorter ones when the application is
// built, which registers this as a managed state. A test may also stand in
// for the start's read of the owner key, to place a verb at that moment.

#include <expected>
#include <functional>
#include <string>

#include "backend/launch.h"
#include "platform/clock.h"

namespace qm::backend {

struct BackendTiming {
    HealthWait health_wait{};
    platform::Clock* poll_clock = nullptr;  // none: the application's clock
    // How a start reads (or first makes) the owner key; none: load_or_create_owner_key.
    std::function<std::expected<std::string, OwnerKeyError>(const fs::path& key_file)> read_owner_key{};

    platform::Clock& poller_clock(platform::Clock& app_clock) const { return poll_clock ? *poll_clock : app_clock; }
};

}  // namespace qm::backend
