#pragma once
// The form of the rollout service's tokens and of the token segment of its
// installer addresses: a bounded run of ASCII letters, digits, '-' and '_'.

#include <cstddef>
#include <string_view>

namespace qm::gray_update {

// Enrollment and machine tokens.
inline constexpr std::size_t token_min_length = 32;
inline constexpr std::size_t token_max_length = 256;
// The token segment of an installer address.
inline constexpr std::size_t url_token_min_length = 16;

// True when the length lies within [min_length, max_length] and every byte is
// an ASCII letter, digit, '-' or '_'.
bool is_token_text(std::string_view text, std::size_t min_length, std::size_t max_length);

}  // namespace qm::gray_update
