/*
 * Keeps the recent end times and derives each wait from how many remain.
 */
#include "framework/recovery_backoff.h"

#include <algorithm>

namespace qm::framework {

std::optional<std::chrono::milliseconds> RecoveryBackoff::ended(TimePoint now) {
    while (!ends_.empty() && now - ends_.front() >= policy_.period) ends_.pop_front();
    ends_.push_back(now);
    const auto count = static_cast<int>(ends_.size());
    if (count > policy_.recoveries) return std::nullopt;
    if (count == 1) return std::chrono::milliseconds(0);
    std::chrono::milliseconds wait = policy_.first_wait;
    // By default, ends in quick succession wait 0, 500, 1000 and 2000 ms; the fifth gets none.
    for (int i = 2; i < count && wait < policy_.longest_wait; ++i) wait *= 2;
    return std::min(wait, policy_.longest_wait);
}

}  // namespace qm::framework
