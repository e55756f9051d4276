// The writer: string escapes, repair of invalid UTF-8, compact and pretty
// layouts, and writing nlohmann values.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "records/json_reader.h"
#include "records/json_writer.h"

namespace qm::records {
namespace {

using namespace std::string_literals;

// Pins the exact text the writer produces, byte for byte. Single raw strings go through
// append_json_string, while Value trees and nlohmann values go through to_json_text in compact or
// pretty layout. Both the layout test and the round-trip test use the tree built by sample(), so
// changing it means changing the expected text too. Read_document serves as the check that written
// text is valid JSON, and the last test drives JsonWriter directly.
struct Escape {
    std::string raw;
    // Holds the surrounding quotes in the escape test but not in the replacement test, which adds
    // them when it compares.
    std::string written;
};

TEST(JsonWriter, EscapesExactlyTheFixedSet) {
    const Escape cases[] = {
        {"plain", "\"plain\""},
        {"\"", "\"\\\"\""},
        {"\\", "\"\\\\\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"\x0B", "\"\\u000b\""},
        {"\0"s, "\"\\u0000\""},
        {"\x01\x1F", "\"\\u0001\\u001f\""},
        {"/", "\"/\""},
        {"\x7F", "\"\x7F\""},
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        std::string out;
        // The function appends, so each case starts from an empty string.
        append_json_string(out, c.raw);
        EXPECT_EQ(out, c.written);
    }
}

TEST(JsonWriter, ReplacesEachMaximalInvalidSequenceWithOneReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    // A cut-off sequence that began validly counts as one unit: E2 82 before z gives one U+FFFD. A
    // byte that cannot continue the sequence starts a new unit, so ED A0 80 gives three, because
    // A0 may not follow ED.
    const Escape cases[] = {
        {"\xFF", fffd},
        {"a\x80z", "a" + fffd + "z"},
        {"\xC3", fffd},                                  // truncated at the end
        {"\xE2\x82z", fffd + "z"},                       // truncated prefix of three bytes: one replacement
        {"\xF0\x9F\x98" "A", fffd + "A"},
        {"\xC0\xAF", fffd + fffd},                       // overlong lead byte
        {"\xED\xA0\x80", fffd + fffd + fffd},            // encoded surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // beyond U+10FFFF
        {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + fffd},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.raw);
        EXPECT_EQ(out, "\"" + c.written + "\"") << c.raw;
        EXPECT_TRUE(read_document(out).has_value()) << "written text must read back";
    }
}

// Keys are set out of order, and empty containers appear both as members and as list elements, so
// key sorting and the short form of empties show in either layout.
Value sample() {
    Value v = Value::object();
    v.set("name", "x");
    v.set("list", Value(Array{Value::unsigned_integer(1), Value::object(), Value::array()}));
    v.set("empty", Value::array());
    v.set("none", Value::object());
    v.set("n", Value::integer(-3));
    return v;
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
    // Members come out in byte order of their keys, not in the order they were set; "n" precedes
    // "name" because it is a prefix of it.
    EXPECT_EQ(to_json_text(sample()), "{\"empty\":[],\"list\":[1,{},[]],\"n\":-3,\"name\":\"x\",\"none\":{}}");
    EXPECT_EQ(to_json_text(sample(), Layout::pretty),
              "{\n"
              "  \"empty\": [],\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {},\n"
              "    []\n"
              "  ],\n"
              "  \"n\": -3,\n"
              "  \"name\": \"x\",\n"
              "  \"none\": {}\n"
              "}");
    EXPECT_EQ(to_json_text(Value::array(), Layout::pretty), "[]");
    EXPECT_EQ(to_json_text(Value("s"), Layout::pretty), "\"s\"");
}

TEST(JsonWriter, WrittenTextReadsBackToTheSameValue) {
    for (Layout layout : {Layout::compact, Layout::pretty}) {
        auto back = read_document(to_json_text(sample(), layout));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, sample());
    }
}

TEST(JsonWriter, FloatsAndIntegers) {
    // JSON has no infinity, so it is written as null. 1.0 keeps its ".0" so that it reads back as
    // floating, and the integer limits must not pass through a double.
    Value v(Array{Value::floating(1.0), Value::floating(0.1), Value::floating(-2.5e-8),
                  Value::floating(std::numeric_limits<double>::infinity()),
                  Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max()),
                  Value::integer(std::numeric_limits<std::int64_t>::min())});
    EXPECT_EQ(to_json_text(v), "[1.0,0.1,-2.5e-08,null,18446744073709551615,-9223372036854775808]");
}

TEST(JsonWriter, NlohmannValuesKeepTheirKeyOrder) {
    // nlohmann::json sorts its keys itself, whereas ordered_json below keeps insertion order; the
    // writer follows whichever order it is given.
    nlohmann::json sorted = {{"b", 1}, {"a", {{"z", true}, {"B", nullptr}}}, {"c", "x\x0By"}};
    EXPECT_EQ(to_json_text(sorted), "{\"a\":{\"B\":null,\"z\":true},\"b\":1,\"c\":\"x\\u000by\"}");

    nlohmann::ordered_json ordered;
    ordered["z"] = 1;
    // The invalid byte is repaired here as well, where nlohmann's own dump would throw by default.
    ordered["a"] = nlohmann::ordered_json::array({1.5, "\xFF"});
    EXPECT_EQ(to_json_text(ordered, Layout::pretty), "{\n  \"z\": 1,\n  \"a\": [\n    1.5,\n    \"\xEF\xBF\xBD\"\n  ]\n}");
}

TEST(JsonWriter, MisuseIsAProgrammingFault) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    // Inside an object a value needs a key first. The object stays open after this throw, so
    // end_array then fails as a mismatched close.
    EXPECT_THROW(w.string("no key"), std::logic_error);
    EXPECT_THROW(w.end_array(), std::logic_error);
}

}  // namespace
}  // namespace qm::records
