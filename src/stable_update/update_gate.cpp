#include "stable_update/update_gate.h"

namespace qm::stable_update {

UpdateGate::UpdateGate() { *stopped_services.lock() = services_not_recorded; }

}  // namespace qm::stable_update
