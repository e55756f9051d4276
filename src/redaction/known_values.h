#pragma once
// The values this program holds (the owner key, model keys, a launch
// ticket...), found wherever a line writes them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "redaction/scan.h"

namespace qm::redaction::detail {

// All known values, in their canonical form and JSON-escaped, found in one
// pass over a line (an Aho-Corasick automaton over the bytes the values use).
class KnownValues {
public:
    explicit KnownValues(const std::vector<std::string>& secrets);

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
