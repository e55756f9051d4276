#pragma once
// Small text checks and repairs shared by the rooms that read files,
// addresses and replies.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// The UTF-8 sequence at the start of `bytes` (which is not empty): how many
// bytes it takes and whether they form one well-formed character (no overlong
// form, surrogate or value past U+10FFFF). An ill-formed sequence is the
// longest prefix that could still have begun a character, at least one byte:
// the part that a repair replaces by one U+FFFD, as a browser's decoder does.
struct Utf8Sequence {
    std::size_t length = 0;
    bool valid = false;
};
Utf8Sequence next_utf8_sequence(std::string_view bytes);

// Whether bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as valid UTF-8: each ill-formed sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Decodes every "%XX" escape of text into its byte; a '%' not followed by two
// hexadecimal digits stays as it is. The result may hold any byte, '/' and NUL
// included, so callers check what they need before using it as a name.
std::string percent_decode(std::string_view text);

// text without the Unicode white-space characters at both ends.
std::string_view trim_white_space(std::string_view text);

// Whether any Unicode white-space character occurs anywhere in UTF-8 text.
bool has_white_space(std::string_view text);

// text with its ASCII letters in lower case; other bytes stay as they are.
std::string ascii_lowercase(std::string_view text);

// The words of UTF-8 text split at Unicode white-space characters, without
// empty ones.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace qm::platform
