#pragma once
// The update progress window's texts for the user.

#include <string_view>

namespace qm::update_progress {

inline constexpr std::string_view progress_window_title = "Quillmar 更新";

}  // namespace qm::update_progress
