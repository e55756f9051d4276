#pragma once
// The values this program holds (the owner key, model keys, a launch
// ticket...), found wherever a line writes them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "redaction/scan_private.h"

namespace qm::redaction::detail {

// Shorter known values are too likely to be ordinary words to hide everywhere.
inline constexpr std::size_t shortest_known_secret = 8;

// All known values, in their canonical form and JSON-escaped, found in one
// pass over a line (an Aho-Corasick automaton over the bytes the values use).
class KnownValues {
public:
    // `reach`: how many of a value's (decoded) bytes a line can show; a
    // longer value is searched by that much of its start.
    KnownValues(const std::vector<std::string>& secrets, std::size_t reach);

    // The values that start before `starts_before`. Decodes the text as it
    // goes and reads past terminal escapes; `from` is scratch room for where
    // each decoded byte began.
    void find_in(std::string_view text, std::size_t starts_before, std::vector<std::size_t>& from,
                 std::vector<Span>& out) const;

private:
    static constexpr std::uint32_t ends_value = 1u << 31;
    std::array<std::uint16_t, 256> class_of_{};  // 0: a byte no value holds
    std::size_t classes_ = 1;
    std::vector<std::uint32_t> next_;     // state * classes_ + class -> the next state's row
    std::vector<std::uint32_t> longest_;  // the longest value ending in each state
    std::size_t longest_value_ = 0;  // in decoded bytes
};

}  // namespace qm::redaction::detail
