#include "connector/connector_manager.h"

namespace qm::connector {

void stop_all_connectors(ConnectorManager& manager) {
    manager.exiting.store(true);
    auto state = manager.state.lock();
    if (state.poisoned()) return;
    for (auto& [home, entry] : state->connectors) {
        entry.start_number = 0;
        // The entry's connector child, once connectors run, is taken out and
        // stopped here, before the status changes.
        if (entry.status != "replaced") entry.status = "disconnected";
    }
}

}  // namespace qm::connector
