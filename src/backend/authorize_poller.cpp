/*
 * Runs sleep, port check and fetch in turn on the calling thread, sharing no state between calls.
 */
#include "backend/authorize_poller.h"

#include <set>

#include "backend/backend_http.h"

namespace qm::backend {

void poll_authorize_requests(const LivePortReader& live_port, std::uint16_t port, const std::string& owner_key,
                             const ConsentOpener& open_consent, platform::Clock& clock) {
    std::set<std::string> seen;
    for (;;) {
        clock.sleep_for(authorize_poll_interval);
        // Checked after the sleep, so a switch made during it stops the next fetch.
        if (live_port() != port) return;
        for (auto& id : fetch_authorize_requests(port, owner_key)) {
            if (seen.insert(id).second) open_consent(port, id);
        }
    }
}

}  // namespace qm::backend
