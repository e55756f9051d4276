// The strict text reader: what it accepts, what it refuses, number forms,
// nesting depth, and document versus generic objects.

#include <gtest/gtest.h>

#include <string>

#include "records/json_reader.h"
#include "records/json_writer.h"

namespace qm::records {
namespace {

using namespace std::string_literals;

struct Accepted {
    std::string text;
    std::string compact;  // the document written back compactly
};

TEST(JsonReader, AcceptsStrictJsonAndKeepsDocumentOrder) {
    const Accepted cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {" \t\r\n{\"a\" : [ 1 , true , null ]}\n\r\t ", "{\"a\":[1,true,null]}"},
        {"{\"b\":1,\"a\":2,\"b\":3}", "{\"b\":1,\"a\":2,\"b\":3}"},
        {"\"\\u00e9\\/\\\\\\\"\\b\\f\\n\\r\\t\"", "\"\xC3\xA9/\\\\\\\"\\b\\f\\n\\r\\t\""},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        {"\"\xF0\x9F\x98\x80 \xE4\xB8\xAD \x7F\"", "\"\xF0\x9F\x98\x80 \xE4\xB8\xAD \x7F\""},
        {"\"a\\u0000b\"", "\"a\\u0000b\""},
        {"true", "true"},
        {"null", "null"},
        {"-12", "-12"},
        {"1E+2", "100.0"},
        {"0.5e-1", "0.05"},
    };
    for (const auto& c : cases) {
        auto doc = read_document(c.text);
        ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error();
        EXPECT_EQ(to_json_text(*doc), c.compact) << c.text;
    }
}

TEST(JsonReader, RefusesEverythingOutsideStrictJson) {
    const std::string cases[] = {
        "",
        " ",
        "\xEF\xBB\xBF{}",         // byte-order mark
        " \xEF\xBB\xBF{}",        // ... also after whitespace
        "{}\xEF\xBB\xBF",         // ... and after the value
        "[1]\0"s,                  // a NUL after the value
        "[1]\0garbage"s,
        "\"a\0b\""s,               // a raw NUL inside a string
        "{}\x0B",                  // vertical tab is not whitespace
        "\x0C{}",                  // nor form feed
        "{}\xC2\xA0",              // nor a no-break space
        "{} x",                    // trailing text
        "{}{}",
        "1 2",
        "[1,]",
        "{\"a\":1,}",
        "{'a':1}",
        "{a:1}",
        "01",
        "-01",
        "+1",
        ".5",
        "1.",
        "1.e3",
        "-",
        "1e",
        "NaN",
        "Infinity",
        "-Infinity",
        "1e400",                   // beyond a double
        "-1e400",
        "/*c*/1",
        "1 // c",
        "tru",
        "nul",
        "\"abc",
        "\"tab\there\"",           // raw control character in a string
        "\"\\x41\"",
        "\"\\u12\"",
        "\"\\ud800\"",             // lone high surrogate
        "\"\\udc00\"",             // lone low surrogate
        "\"\\ud800\\u0041\"",
        "\"\xC0\xAF\"",            // overlong
        "\"\xE0\x80\xAF\"",        // overlong
        "\"\xED\xA0\x80\"",        // surrogate encoded in UTF-8
        "\"\xF4\x90\x80\x80\"",    // beyond U+10FFFF
        "\"\xF5\x80\x80\x80\"",
        "\"\x80\"",                // lone continuation byte
        "\"\xC3\"",                // truncated sequence
        "\"\xE2\x82\"",
        "\"\xFF\"",
        "\xC3\xA9",                // non-ASCII outside a string
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(read_document(text).has_value()) << "accepted: " << text;
        EXPECT_FALSE(read_generic(text).has_value()) << "accepted: " << text;
    }
}

struct NumberCase {
    std::string text;
    Value::Kind kind;
    std::string compact;
};

TEST(JsonReader, NumbersKeepTheirForm) {
    const NumberCase cases[] = {
        {"0", Value::Kind::unsigned_integer, "0"},
        {"-0", Value::Kind::unsigned_integer, "0"},  // the integer zero
        {"65536", Value::Kind::unsigned_integer, "65536"},
        {"18446744073709551615", Value::Kind::unsigned_integer, "18446744073709551615"},
        {"18446744073709551616", Value::Kind::floating, "18446744073709551616.0"},
        {"-1", Value::Kind::negative_integer, "-1"},
        {"-9223372036854775808", Value::Kind::negative_integer, "-9223372036854775808"},
        {"-9223372036854775809", Value::Kind::floating, "-9223372036854775808.0"},
        {"1.0", Value::Kind::floating, "1.0"},
        {"1e0", Value::Kind::floating, "1.0"},
        {"-0.0", Value::Kind::floating, "-0.0"},
        {"1.5", Value::Kind::floating, "1.5"},
    };
    for (const auto& c : cases) {
        auto v = read_document(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
        EXPECT_EQ(to_json_text(*v), c.compact) << c.text;
    }
}

std::string nested(std::size_t levels, char open, char close, std::string_view inner = "") {
    return std::string(levels, open) + std::string(inner) + std::string(levels, close);
}

std::string nested_objects(std::size_t levels) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
    out += "0";
    out.append(levels, '}');
    return out;
}

TEST(JsonReader, NestingStopsAt127Levels) {
    EXPECT_TRUE(read_document(nested(127, '[', ']')).has_value());
    EXPECT_FALSE(read_document(nested(128, '[', ']')).has_value());
    EXPECT_TRUE(read_document(nested_objects(127)).has_value());
    EXPECT_FALSE(read_document(nested_objects(128)).has_value());
    // 126 arrays around one object: 127 levels.
    EXPECT_TRUE(read_generic(nested(126, '[', ']', "{}")).has_value());
    EXPECT_FALSE(read_generic(nested(127, '[', ']', "{}")).has_value());
    // A hostile depth is refused without exhausting the stack, closed or not.
    EXPECT_FALSE(read_document(nested(1'000'000, '[', ']')).has_value());
    EXPECT_FALSE(read_document(std::string(1'000'000, '[')).has_value());
}

TEST(JsonReader, GenericObjectsHoldEachKeyOnceInByteOrder) {
    const std::string text = "{\"b\":1,\"\xC3\xA9\":2,\"a\":{\"z\":1,\"Z\":2},\"B\":3,\"b\":4}";
    auto doc = read_document(text);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(to_json_text(*doc), text);

    auto generic = read_generic(text);
    ASSERT_TRUE(generic.has_value());
    // Upper case before lower case before non-ASCII; the later "b" wins.
    EXPECT_EQ(to_json_text(*generic), "{\"B\":3,\"a\":{\"Z\":2,\"z\":1},\"b\":4,\"\xC3\xA9\":2}");
    ASSERT_NE(doc->find("b"), nullptr);
    EXPECT_EQ(doc->find("b")->as_unsigned(), 4u);
}

}  // namespace
}  // namespace qm::records
