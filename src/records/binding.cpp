/*
 * Holds the non-template half of turning JSON values into typed ones: the wording of failures, and
 * the readers for booleans, strings, unsigned integers, string maps and enumeration words. Each
 * reader checks the kind of the value and returns either the result or a finished error text,
 * built from describe() and a phrase for what was expected. The templates in the header call these
 * readers and pass their error texts up unchanged, so wording changed here shows in the refusal of
 * a command argument. Nothing here keeps state between calls.
 */
#include "records/binding.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qm::records {
namespace {

std::string in_graves(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('`');
    out.append(s);
    out.push_back('`');
    return out;
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
    // A 32-bit number takes at most eight hex digits, so the buffer cannot be too small and the
    // result code needs no check.
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
    out += "\\u{";
    out.append(buf, r.ptr);
    out.push_back('}');
}

// A string as error texts quote it: in double quotes, with quotation marks,
// backslashes and control characters (C0, DEL, C1) escaped.
std::string quoted_for_error(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, because plain char may be signed and bytes from 0x80 up would then compare as
        // below 0x20.
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            append_hex_escape(out, c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            append_hex_escape(out, static_cast<unsigned char>(s[i + 1]));  // U+0080..U+009F
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The shortest scientific form of a double takes at most 24 characters, such as
    // -1.2345678901234567e-308.
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, r.ptr);  // "-1.2345e+02"
    const auto e_at = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_at);
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    // from_chars accepts a minus sign but no plus, so "+02" would fail and leave the exponent at
    // 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    // The point is placed by hand from the digit count and the exponent. For -1.2345e+02 the
    // digits are 12345, n is 5 and point is 3, giving -123.45; 1e-07 has point -6 and gives
    // 0.0000001; 1e+02 has n 1 and point 3 and gives 100.0.
    const long n = static_cast<long>(digits.size());
    const long point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string describe(const Value& found) {
    switch (found.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return std::string("boolean ") + (found.as_bool() ? "`true`" : "`false`");
    case Value::Kind::unsigned_integer: return "integer " + in_graves(std::to_string(found.as_unsigned()));
    case Value::Kind::negative_integer: return "integer " + in_graves(std::to_string(found.as_negative()));
    case Value::Kind::floating: return "floating point " + in_graves(float_text(found.as_double()));
    case Value::Kind::string: return "string " + quoted_for_error(found.as_string());
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
    }
    return "null";
}

std::string one_of(std::span<const std::string_view> items) {
    if (items.empty()) return "";
    if (items.size() == 1) return in_graves(items[0]);
    if (items.size() == 2) return in_graves(items[0]) + " or " + in_graves(items[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += in_graves(items[i]);
    }
    return out;
}

std::string invalid_type(const Value& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
    return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field " + in_graves(key); }

std::string duplicate_field(std::string_view key) { return "duplicate field " + in_graves(key); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
    if (keys.empty()) return "unknown field " + in_graves(key) + ", there are no fields";
    return "unknown field " + in_graves(key) + ", expected " + one_of(keys);
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
    return "unknown variant " + in_graves(word) + ", expected " + one_of(words);
}

std::string struct_name(std::string_view name) { return "struct " + std::string(name); }

std::string array_form_name(std::string_view name, std::size_t fields) {
    return struct_name(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::vector<const Member*> members_in_order(const Object& object, Source source) {
    std::vector<const Member*> out;
    out.reserve(object.size());
    // The result points into the object, so it must not outlive it.
    for (const Member& m : object) out.push_back(&m);
    // Repeats stay in for text, which lets read_record() see and refuse a field given twice.
    if (source == Source::text) return out;
    // The sort must be stable: equal keys then stay in document order, and the last of a run is
    // the latest one.
    std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    std::vector<const Member*> unique;
    unique.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // For b=1, a=2, b=3 the sorted list is a=2, b=1, b=3, and b=1 is skipped because its
        // successor has the same key.
        if (i + 1 < out.size() && out[i + 1]->key == out[i]->key) continue;  // a later one wins
        unique.push_back(out[i]);
    }
    return unique;
}

Read<bool> Codec<bool>::read(const Value& v, Source) {
    if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.as_bool();
}

Read<std::string> Codec<std::string>::read(const Value& v, Source) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.as_string();
}

// Shared by the unsigned codecs, which pass their own maximum and type word. 70000 read as u16
// gives "invalid value: integer `70000`, expected u16", while a floating 1.0 is an invalid type
// even though it is whole.
Read<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view word) {
    if (v.kind() == Value::Kind::unsigned_integer) {
        if (v.as_unsigned() > max) return std::unexpected(invalid_value(v, word));
        return v.as_unsigned();
    }
    if (v.kind() == Value::Kind::negative_integer) return std::unexpected(invalid_value(v, word));
    return std::unexpected(invalid_type(v, word));
}

Read<std::map<std::string, std::string>> Codec<std::map<std::string, std::string>>::read(const Value& v,
                                                                                        Source source) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (const Member* m : members_in_order(v.as_object(), source)) {
        // One value that is not text fails the whole map. In text this holds even when a later
        // repeat of the key would have replaced it; in an argument only the surviving value is
        // checked.
        if (!m->value.is_string()) return std::unexpected(invalid_type(m->value, "a string"));
        out.insert_or_assign(m->key, m->value.as_string());
    }
    return out;
}

void Codec<std::map<std::string, std::string>>::write(JsonWriter& w, const std::map<std::string, std::string>& m) {
    w.begin_object();
    // std::map iterates in ascending key order, so the output does not follow the order in which
    // the keys were read.
    for (const auto& [k, v] : m) {
        w.key(k);
        w.string(v);
    }
    w.end_object();
}

Read<std::size_t> read_enum_index(const Value& v, std::span<const std::string_view> words) {
    auto index_of = [&](std::string_view word) -> Read<std::size_t> {
        for (std::size_t i = 0; i < words.size(); ++i) {
            // The codec casts this index straight to the enumerator, so the order of the words
            // must match the enumeration.
            if (words[i] == word) return i;
        }
        return std::unexpected(unknown_variant(word, words));
    };
    if (v.is_string()) return index_of(v.as_string());
    // A word may also come as a one-key object whose value is null.
    if (v.is_object() && v.as_object().size() == 1) {
        const Member& only = v.as_object().front();
        auto index = index_of(only.key);
        // The word is judged before its value, so an unknown word with a non-null value is
        // reported as an unknown variant.
        if (!index) return index;
        if (!only.value.is_null()) return std::unexpected(invalid_type(only.value, "unit variant"));
        return index;
    }
    // Objects with no key or several keys also end here, with a text such as "invalid type: map,
    // expected `a` or `b`".
    return std::unexpected(invalid_type(v, one_of(words)));
}

}  // namespace qm::records
