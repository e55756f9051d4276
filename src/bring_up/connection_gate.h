#pragma once
// Held for the whole of a backend bring-up, so bring-ups never overlap. Taken
// before any lock of Backend. A failure while it is held poisons it for the
// rest of the process's life.

#include <variant>

#include "platform/poison_lock.h"

namespace qm::bring_up {

struct ConnectionGate {
    platform::PoisonLock<std::monostate> gate;
};

}  // namespace qm::bring_up
