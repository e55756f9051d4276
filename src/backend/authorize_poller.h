#pragma once
// The poller of authorization requests: while the live window shows the local
// home on `port`, asks the backend every 1.5 seconds for pending requests and
// has the consent window opened once for each new one.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock.h"

namespace qm::backend {

inline constexpr auto authorize_poll_interval = std::chrono::milliseconds(1500);

// The port of the home the live window shows now (0: not the local backend).
using LivePortReader = std::function<std::uint16_t()>;
// Opens the consent window for a request of the backend on port.
using ConsentOpener = std::function<void(std::uint16_t port, const std::string& request_id)>;

// Thread body; returns once the live window shows another port. Sleeps on `clock`.
void poll_authorize_requests(const LivePortReader& live_port, std::uint16_t port, const std::string& owner_key,
                             const ConsentOpener& open_consent, platform::Clock& clock);

}  // namespace qm::backend
