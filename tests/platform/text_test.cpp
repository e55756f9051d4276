#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qm::platform {
namespace {

// Each row: the bytes and their repair. Text is valid exactly when the repair
// leaves it unchanged, so the one table checks both.
TEST(Utf8, IllFormedSequencesBecomeOneReplacementEach) {
    const std::string r = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF, the last one
        {"\xff", r},
        {"a\xe4\xb8", "a" + r},               // cut at the end
        {"\xe4\xb8z", r + "z"},               // cut before an ASCII byte: one replacement
        {"\xf0\x9f\x98", r},                  // a four-byte form cut after three
        {"\xc0\xaf", r + r},                  // overlong form
        {"\xe0\x80\xaf", r + r + r},          // overlong three-byte form
        {"\xed\xa0\x80", r + r + r},          // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\x80\xbf", r + r},                  // stray continuation bytes
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(to_valid_utf8(in), out) << in;
        EXPECT_EQ(is_valid_utf8(in), in == out) << in;
    }
}

TEST(PercentDecode, DecodesOnlyWellFormedEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a%41b", "aAb"},
        {"%41%42", "AB"},
        {"%2f%2F", "//"},
        {"%e4%B8%ad", "\xe4\xb8\xad"},
        {"%00", std::string("\0", 1)},
        {"100%", "100%"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%4g%zz", "%4g%zz"},
        {"%%41", "%A"},
        {"%252F", "%2F"},  // one level only
        {"a+b", "a+b"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(Utf8, AWellFormedSequenceCarriesItsCharacter) {
    const std::pair<std::string, Utf8Sequence> cases[] = {
        {"A", {1, true, U'A'}},
        {"\xc2\x85", {2, true, 0x85}},
        {"\xe4\xb8\xad!", {3, true, 0x4E2D}},
        {"\xf4\x8f\xbf\xbf", {4, true, 0x10FFFF}},
        {"\xc0\xaf", {1, false, 0xFFFD}},
        {"\xe4\xb8", {2, false, 0xFFFD}},
        {"\xed\xa0\x80", {1, false, 0xFFFD}},
    };
    for (const auto& [in, out] : cases) {
        const Utf8Sequence got = next_utf8_sequence(in);
        EXPECT_EQ(got.length, out.length) << in;
        EXPECT_EQ(got.valid, out.valid) << in;
        EXPECT_EQ(static_cast<std::uint32_t>(got.character), static_cast<std::uint32_t>(out.character)) << in;
    }
}

TEST(ControlCharacters, C0DelAndC1InEitherForm) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"plain text", false},
        {std::string("a\0b", 3), true},
        {"a\tb", true},
        {"\x1f", true},
        {"\x7f", true},
        {"\xc2\x80", true},
        {"\xc2\x9f", true},
        {"\xc2\xa0", false},        // U+00A0, white space but no control
        {"\xe2\x80\xa8", false},    // U+2028, a line separator but no control
        {"\xe4\xb8\xad\xe6\x96\x87", false},
    };
    for (const auto& [in, control] : cases) EXPECT_EQ(has_control_character(in), control) << in;
    // The text test and the character test agree on every character of the
    // first plane.
    for (char32_t c = 0; c < 0x10000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string text;
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
        ASSERT_EQ(has_control_character(text), is_control_character(c)) << static_cast<std::uint32_t>(c);
        ASSERT_EQ(next_utf8_sequence(text).character, c);
    }
    EXPECT_TRUE(is_ascii_control('\x7f'));
    EXPECT_FALSE(is_ascii_control('\xc2'));  // a C1 control's lead byte is no ASCII control
}

TEST(CountCharacters, CountsCharactersNotBytes) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0}, {"abc", 3}, {"\xe4\xb8\xad\xe6\x96\x87", 2}, {"a\xf0\x9f\x98\x80" "b", 3}, {"\xc2\x85", 1},
    };
    for (const auto& [in, count] : cases) EXPECT_EQ(count_characters(in), count) << in;
}

TEST(TrimAsciiWhiteSpace, OnlyTabLineFeedFormFeedCarriageReturnAndSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\n\f\r", ""},
        {" \tdefault-src 'self'\r\n", "default-src 'self'"},
        {"a b", "a b"},
        {"\va\v", "\va\v"},                  // vertical tab is not one of them
        {"\xc2\xa0" "a", "\xc2\xa0" "a"},    // nor is Unicode white space
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_ascii_white_space(in), out) << in;
}

}  // namespace
}  // namespace qm::platform
