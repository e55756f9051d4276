#pragma once
// The redaction room's texts for the user: what stands for a hidden part
// and for the end of a line cut short.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::redaction {

inline constexpr std::string_view redacted = "[已隐去]";
// Follows a line cut short by `bytes` bytes.
inline std::string cut_note(std::size_t bytes) { return "…[已截去 " + std::to_string(bytes) + " 字节]"; }

}  // namespace qm::redaction
