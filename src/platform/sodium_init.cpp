/*
 * Runs sodium_init() under call_once; a throw leaves the flag unset, so the next call retries.
 */
#include "platform/sodium_init.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>

namespace qm::platform {

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    });
}

}  // namespace qm::platform
