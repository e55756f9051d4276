#pragma once
// Small text checks and repairs shared by the rooms that read files,
// addresses and replies.

#include <charconv>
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
    char32_t character = 0xFFFD;  // the character when valid, else U+FFFD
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

// The number of characters of valid UTF-8 text.
std::size_t count_characters(std::string_view text);

// Reads all of `text` as a whole number in decimal, with nothing before or
// after it; false (and `out` unspecified) otherwise.
template <typename Number>
bool parse_whole_number(std::string_view text, Number& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Whether c is a control character: U+0000 to U+001F or U+007F to U+009F.
constexpr bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Whether c is an ASCII control character: U+0000 to U+001F or U+007F.
constexpr bool is_ascii_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Whether UTF-8 text holds a control character (is_control_character).
bool has_control_character(std::string_view text);

// Whether c is ASCII white space as markup and headers count it: tab, line
// feed, form feed, carriage return or space (no vertical tab).
constexpr bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// text without ASCII white space (is_ascii_white_space) at both ends.
std::string_view trim_ascii_white_space(std::string_view text);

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
