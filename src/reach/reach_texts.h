#pragma once
// The reach room's texts for the user.

#include <string_view>

namespace qm::reach {

// The answer when a reach run is already under way.
inline constexpr std::string_view reach_busy_text = "正在设置";

}  // namespace qm::reach
