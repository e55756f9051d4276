/*
 * Tests the byte length first and then each byte against fixed ASCII ranges, so the result does
 * not depend on the locale.
 */
#include "gray_update/machine/token_text.h"

#include <algorithm>

namespace qm::gray_update {

bool is_token_text(std::string_view text, std::size_t min_length, std::size_t max_length) {
    if (text.size() < min_length || text.size() > max_length) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace qm::gray_update
