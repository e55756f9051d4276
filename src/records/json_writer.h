#pragma once
// The JSON writer: compact or pretty (two-space indentation) text.
//
// Strings are written with exactly these escapes: \" \\ \b \t \n \f \r, and
// \u00XX (lower-case hex) for the other characters below U+0020; the slash,
// U+007F and non-ASCII characters are written as they are. Text that is not
// valid UTF-8 is repaired on the way out: each maximal invalid sequence
// becomes U+FFFD, so writing never fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/value.h"

namespace qm::records {

enum class Layout { compact, pretty };

// Appends JSON text to a string. Calls must form one well-nested value:
// inside an object each value is preceded by key(). Misuse is a programming
// fault and throws std::logic_error.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out, Layout layout = Layout::compact) : out_(out), layout_(layout) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view key);

    JsonWriter& null();
    JsonWriter& boolean(bool b);
    JsonWriter& string(std::string_view s);
    JsonWriter& unsigned_integer(std::uint64_t v);
    JsonWriter& signed_integer(std::int64_t v);
    // Shortest round-trip form; a non-finite number is written as null.
    JsonWriter& floating(double v);

    Layout layout() const { return layout_; }

private:
    struct Level {
        bool object;
        std::size_t entries = 0;
        bool key_pending = false;
    };
    void before_value();
    void open(char bracket, bool object);
    void close(char bracket, bool object);
    void newline_and_indent(std::size_t depth);

    std::string& out_;
    Layout layout_;
    std::vector<Level> levels_;
};

// Appends `s` as a JSON string (quotes included), with the escapes above.
void append_json_string(std::string& out, std::string_view s);

// Writes a value as it is held (members in stored order).
void write_value(JsonWriter& w, const Value& v);
std::string to_json_text(const Value& v, Layout layout = Layout::compact);

// Writes an nlohmann value: objects of nlohmann::json come out in ascending
// byte order of their keys, ordered_json in insertion order.
void write_value(JsonWriter& w, const nlohmann::json& v);
void write_value(JsonWriter& w, const nlohmann::ordered_json& v);
std::string to_json_text(const nlohmann::json& v, Layout layout = Layout::compact);
std::string to_json_text(const nlohmann::ordered_json& v, Layout layout = Layout::compact);

}  // namespace qm::records
