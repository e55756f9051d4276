/*
 * Starts the gate with nothing recorded and hands out the busy flag; the atomic exchange lets one
 * of two simultaneous starts win.
 */
#include "stable_update/update_gate.h"

namespace qm::stable_update {

UpdateGate::UpdateGate() { *stopped_services.lock() = services_not_recorded; }

std::optional<BusyHold> try_take_busy(UpdateGate& gate) {
    if (gate.busy->exchange(true)) return std::nullopt;
    return BusyHold(gate.busy);
}

}  // namespace qm::stable_update
