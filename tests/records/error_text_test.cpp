// How error texts name what was found and what was expected.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "records/binding.h"
#include "records/json_reader.h"

namespace qm::records {
namespace {

// A JSON text and the phrase that describe() must give for the value read from it.
struct Described {
    std::string json;
    std::string text;
};

// The way a number is written decides its kind: 1 would be an integer, but 1.0 and 1e0 are
// floating point, and so is 2^64, which no longer fits an integer. Floating point is shown without
// an exponent and with at least one decimal, so 1.5e-7 becomes 0.00000015. -0 loses its sign as an
// integer, -0.0 keeps it. Control characters are shown escaped, letters with accents as they are.
TEST(ErrorText, DescribesWhatWasFound) {
    const Described cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"0", "integer `0`"},
        {"-0", "integer `0`"},
        {"65536", "integer `65536`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"1.0", "floating point `1.0`"},
        {"1e0", "floating point `1.0`"},
        {"1.5", "floating point `1.5`"},
        {"-0.0", "floating point `-0.0`"},
        {"1e3", "floating point `1000.0`"},
        {"1e20", "floating point `100000000000000000000.0`"},
        {"1.5e-7", "floating point `0.00000015`"},
        {"123.456", "floating point `123.456`"},
        {"18446744073709551616", "floating point `18446744073709552000.0`"},
        {"\"true\"", "string \"true\""},
        {"\"a\\\"b\\\\c\"", "string \"a\\\"b\\\\c\""},
        {"\"\\n\\t\\r\\u0000\\u0001\\u007f\\u0085\"", "string \"\\n\\t\\r\\0\\u{1}\\u{7f}\\u{85}\""},
        {"\"\xC3\xA9/\"", "string \"\xC3\xA9/\""},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        auto v = read_document(c.json);
        ASSERT_TRUE(v.has_value()) << c.json;
        EXPECT_EQ(describe(*v), c.text) << c.json;
    }
}

// The wording depends on the count: one name stands alone, two are joined by "or", three get "one
// of" and commas. An empty list has its own sentence, as nothing could be expected.
TEST(ErrorText, ListsOfKeysAndWords) {
    constexpr std::array<std::string_view, 3> three{"installation_id", "registrations", "auto_pair_blocked"};
    EXPECT_EQ(one_of(std::span(three).first(1)), "`installation_id`");
    EXPECT_EQ(one_of(std::span(three).first(2)), "`installation_id` or `registrations`");
    EXPECT_EQ(one_of(three), "one of `installation_id`, `registrations`, `auto_pair_blocked`");
    EXPECT_EQ(unknown_field("version", three),
              "unknown field `version`, expected one of `installation_id`, `registrations`, `auto_pair_blocked`");
    EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
    EXPECT_EQ(unknown_variant("disk", std::span(three).first(2)),
              "unknown variant `disk`, expected `installation_id` or `registrations`");
    // The noun follows the number: "1 element", but "2 elements".
    EXPECT_EQ(array_form_name("EnrollReply", 1), "struct EnrollReply with 1 element");
    EXPECT_EQ(array_form_name("ServerList", 2), "struct ServerList with 2 elements");
}

}  // namespace
}  // namespace qm::records
