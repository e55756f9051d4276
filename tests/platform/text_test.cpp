#include "platform/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm::platform
