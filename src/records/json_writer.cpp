/*
 * Appends JSON text straight to the caller's string while a stack of levels tracks the open
 * objects and arrays. Scalars and opening brackets first pass through before_value, which places
 * separators in arrays and uses up the pending key in objects; key() places the separators in
 * objects. write_value and write_nlohmann walk a tree recursively and drive the same writer, so
 * both families share escapes and number forms. Misnested calls throw std::logic_error, and text
 * appended before the throw stays in the output.
 */
#include "records/json_writer.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace qm::records {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

// Each pass of the loop consumes a run of plain ASCII, one escaped character or one UTF-8
// sequence. The three characters a"b come out as "a\"b" with the outer quotes.
void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The byte at i is already known to be plain, so the scan starts at i + 1 and a run is at
        // least one byte long. 0x7F counts as plain and goes out unescaped.
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            // Copy the run of plain ASCII in one go.
            std::size_t j = i + 1;
            while (j < s.size()) {
                const auto d = static_cast<unsigned char>(s[j]);
                if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
                ++j;
            }
            out.append(s.substr(i, j - i));
            i = j;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex_digits[c >> 4]);
            out.push_back(hex_digits[c & 0xF]);
            ++i;
            continue;
        }
        // Only bytes from 0x80 up get this far. A valid sequence is copied whole, and an invalid
        // one becomes the three bytes of U+FFFD. The length must be at least 1 in both cases, or
        // the loop would not advance.
        const platform::Utf8Sequence sequence = platform::next_utf8_sequence(s.substr(i));
        if (sequence.valid)
            out.append(s.substr(i, sequence.length));
        else
            out += "\xEF\xBF\xBD";
        i += sequence.length;
    }
    out.push_back('"');
}

void JsonWriter::newline_and_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

// Must run exactly once before each value, since it also updates the state of the enclosing level.
// A top-level value has no level and needs no separator.
void JsonWriter::before_value() {
    if (levels_.empty()) return;
    Level& top = levels_.back();
    if (top.object) {
        // key() has already written the comma, the indentation and the colon, so only the flag is
        // cleared. A second value without a new key finds it false and throws.
        if (!top.key_pending) throw std::logic_error("JsonWriter: object value without a key");
        top.key_pending = false;
        return;
    }
    // The comma goes in front of each element but the first, so no trailing comma can arise.
    if (top.entries > 0) out_.push_back(',');
    if (layout_ == Layout::pretty) newline_and_indent(levels_.size());
    ++top.entries;
}

void JsonWriter::open(char bracket, bool object) {
    // Has to come before the push: the new container is an entry of the level around it, and
    // afterwards levels_.back() would be the container itself.
    before_value();
    out_.push_back(bracket);
    levels_.push_back(Level{object});
}

void JsonWriter::close(char bracket, bool object) {
    // Refuses a close with nothing open, a bracket of the wrong kind, and an object whose last key
    // still lacks its value.
    if (levels_.empty() || levels_.back().object != object || levels_.back().key_pending) {
        throw std::logic_error("JsonWriter: unbalanced close");
    }
    // The count belongs to the level being closed, so it is saved before the pop. After the pop
    // the size is the parent's depth, which lines the bracket up with the line that opened it. An
    // empty container stays {} or [] even in pretty layout.
    const std::size_t entries = levels_.back().entries;
    levels_.pop_back();
    if (entries > 0 && layout_ == Layout::pretty) newline_and_indent(levels_.size());
    out_.push_back(bracket);
}

JsonWriter& JsonWriter::begin_object() {
    open('{', true);
    return *this;
}
JsonWriter& JsonWriter::end_object() {
    close('}', true);
    return *this;
}
JsonWriter& JsonWriter::begin_array() {
    open('[', false);
    return *this;
}
JsonWriter& JsonWriter::end_array() {
    close(']', false);
    return *this;
}

// Counts the entry here rather than at its value, so the next key knows to write a comma: "a", 1,
// "b" gives {"a":1,"b": in compact layout.
JsonWriter& JsonWriter::key(std::string_view key) {
    if (levels_.empty() || !levels_.back().object || levels_.back().key_pending) {
        throw std::logic_error("JsonWriter: key outside an object");
    }
    Level& top = levels_.back();
    if (top.entries > 0) out_.push_back(',');
    if (layout_ == Layout::pretty) newline_and_indent(levels_.size());
    append_json_string(out_, key);
    out_ += layout_ == Layout::pretty ? ": " : ":";
    top.key_pending = true;
    ++top.entries;
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t v) {
    before_value();
    // The longest 64-bit numbers, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::signed_integer(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::floating(double v) {
    before_value();
    // JSON has no spelling for NaN or the infinities.
    if (!std::isfinite(v)) {
        out_ += "null";
        return *this;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    const std::string_view text(buf, r.ptr);
    out_.append(text);
    // Keeps the number floating when read back: 3.0 prints as 3 and becomes 3.0, whereas 1e+30
    // already has an exponent and stays as it is.
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
    return *this;
}

// Recurses once per nesting level and sets no depth limit of its own. Members are written as
// stored, so a key held twice is written twice.
void write_value(JsonWriter& w, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::null: w.null(); return;
    case Value::Kind::boolean: w.boolean(v.as_bool()); return;
    case Value::Kind::unsigned_integer: w.unsigned_integer(v.as_unsigned()); return;
    case Value::Kind::negative_integer: w.signed_integer(v.as_negative()); return;
    case Value::Kind::floating: w.floating(v.as_double()); return;
    case Value::Kind::string: w.string(v.as_string()); return;
    case Value::Kind::array:
        w.begin_array();
        for (const Value& e : v.as_array()) write_value(w, e);
        w.end_array();
        return;
    case Value::Kind::object:
        w.begin_object();
        for (const Member& m : v.as_object()) {
            w.key(m.key);
            write_value(w, m.value);
        }
        w.end_object();
        return;
    }
}

std::string to_json_text(const Value& v, Layout layout) {
    std::string out;
    JsonWriter w(out, layout);
    write_value(w, v);
    return out;
}

namespace {

// A template because nlohmann::json and ordered_json are distinct types; the order of keys is
// simply that of the container's iterator.
template <class J>
void write_nlohmann(JsonWriter& w, const J& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: w.null(); return;
    case nlohmann::json::value_t::boolean: w.boolean(v.template get<bool>()); return;
    case nlohmann::json::value_t::number_unsigned: w.unsigned_integer(v.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_integer: w.signed_integer(v.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_float: w.floating(v.template get<double>()); return;
    case nlohmann::json::value_t::string: w.string(v.template get_ref<const std::string&>()); return;
    // JSON has no binary type, so the bytes become an array of numbers: 0x01 0xFF is written as
    // [1,255].
    case nlohmann::json::value_t::binary:
        w.begin_array();
        for (std::uint8_t byte : v.get_binary()) w.unsigned_integer(byte);
        w.end_array();
        return;
    case nlohmann::json::value_t::array:
        w.begin_array();
        for (const auto& e : v) write_nlohmann(w, e);
        w.end_array();
        return;
    case nlohmann::json::value_t::object:
        w.begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            w.key(it.key());
            write_nlohmann(w, it.value());
        }
        w.end_object();
        return;
    }
}

template <class J>
std::string nlohmann_text(const J& v, Layout layout) {
    std::string out;
    JsonWriter w(out, layout);
    write_nlohmann(w, v);
    return out;
}

}  // namespace

// These overloads keep the template local to this file, so the header gets by with nlohmann's
// forward declarations.
void write_value(JsonWriter& w, const nlohmann::json& v) { write_nlohmann(w, v); }
void write_value(JsonWriter& w, const nlohmann::ordered_json& v) { write_nlohmann(w, v); }
std::string to_json_text(const nlohmann::json& v, Layout layout) { return nlohmann_text(v, layout); }
std::string to_json_text(const nlohmann::ordered_json& v, Layout layout) { return nlohmann_text(v, layout); }

}  // namespace qm::records
