/*
 * Ends a window hint at most once, and only while its core still lives.
 */
#include "framework/window_hint.h"

#include <utility>

#include "framework/app_core.h"

namespace qm::framework {

WindowHint& WindowHint::operator=(WindowHint&& other) noexcept {
    if (this != &other) {
        // Overwriting core_ without this would leave the old hint standing.
        end();
        core_ = std::exchange(other.core_, {});
    }
    return *this;
}

void WindowHint::end() {
    if (auto core = std::exchange(core_, {}).lock()) core->window_hint(false);
}

}  // namespace qm::framework
