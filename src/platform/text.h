#pragma once
// Small text checks shared by the rooms that read files, addresses and replies.

#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// text without the Unicode white-space characters at both ends.
std::string_view trim_white_space(std::string_view text);

// text with its ASCII letters in lower case; other bytes stay as they are.
std::string ascii_lowercase(std::string_view text);

// The words of UTF-8 text split at Unicode white-space characters, without
// empty ones.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace qm::platform
