#pragma once
// Binding JSON values to records and back.
//
// A record is described once by a table of fields (key, value kind, presence)
// in declaration order; the same table drives reading in object or array
// form, from file text or from a command argument, and writing. Failures are
// the detail texts that a refused command argument carries, e.g.
//   invalid type: string "yes", expected a boolean
//   missing field `defaultId`
//   invalid length 1, expected struct ServerList with 2 elements

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/value.h"

namespace qm::records {

// Where a value came from. File and body text keeps document order and may
// repeat a key; a command argument is a generic value, walked in ascending
// byte order of its keys.
enum class Source { text, argument };

// ---- error texts ----------------------------------------------------------

// What was found, as error texts name it: null, boolean `true`, integer `-1`,
// floating point `1.0`, string "a\"b", sequence, map.
std::string describe(const Value& found);
// "floating point" numbers: the shortest decimal form, never an exponent,
// with ".0" after a whole number.
std::string float_text(double v);
// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string one_of(std::span<const std::string_view> items);

std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);
inline constexpr std::string_view fewer_elements = "fewer elements in array";
inline constexpr std::string_view trailing_characters = "trailing characters";
// What a text the system reads (a path, an argument handed on) must be.
inline constexpr std::string_view text_without_nul = "a string without the character U+0000";

// The members of an object in the order a reader takes them: document order
// for text; for an argument ascending byte order, each key once (the later
// one wins).
std::vector<const Member*> members_in_order(const Object& object, Source source);

template <class T>
using Read = std::expected<T, std::string>;

// ---- value kinds ----------------------------------------------------------

// Codec<T> reads and writes one value kind:
//   static Read<T> read(const Value&, Source);
//   static void write(JsonWriter&, const T&);
template <class T>
struct Codec;

template <>
struct Codec<bool> {
    static Read<bool> read(const Value& v, Source);
    static void write(JsonWriter& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
    static Read<std::string> read(const Value& v, Source);
    static void write(JsonWriter& w, const std::string& s) { w.string(s); }
};

Read<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view word);

template <class U>
    requires(std::is_same_v<U, std::uint16_t> || std::is_same_v<U, std::uint32_t> ||
             std::is_same_v<U, std::uint64_t>)
struct Codec<U> {
    static constexpr std::string_view word = sizeof(U) == 2 ? "u16" : sizeof(U) == 4 ? "u32" : "u64";
    static Read<U> read(const Value& v, Source) {
        auto got = read_unsigned(v, std::numeric_limits<U>::max(), word);
        if (!got) return std::unexpected(std::move(got).error());
        return static_cast<U>(*got);
    }
    static void write(JsonWriter& w, U v) { w.unsigned_integer(v); }
};

template <class T>
struct Codec<std::optional<T>> {
    static Read<std::optional<T>> read(const Value& v, Source source) {
        if (v.is_null()) return std::optional<T>();
        auto got = Codec<T>::read(v, source);
        if (!got) return std::unexpected(std::move(got).error());
        return std::optional<T>(std::move(*got));
    }
    static void write(JsonWriter& w, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(w, *v);
        } else {
            w.null();
        }
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Read<std::vector<T>> read(const Value& v, Source source) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.as_array().size());
        for (const Value& e : v.as_array()) {
            auto got = Codec<T>::read(e, source);
            if (!got) return std::unexpected(std::move(got).error());
            out.push_back(std::move(*got));
        }
        return out;
    }
    static void write(JsonWriter& w, const std::vector<T>& v) {
        w.begin_array();
        for (const T& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
};

// A map from text to text: a key given twice keeps the later value.
template <>
struct Codec<std::map<std::string, std::string>> {
    static Read<std::map<std::string, std::string>> read(const Value& v, Source source);
    static void write(JsonWriter& w, const std::map<std::string, std::string>& m);
};

// ---- enumerations ---------------------------------------------------------

// Specialise with `static constexpr std::array<std::string_view, N> words`,
// in the order of the enumerators (0, 1, ...).
template <class E>
struct EnumWords {};

template <class E>
concept WordEnum = std::is_enum_v<E> && requires { EnumWords<E>::words; };

// The word of an enumerator; a value outside the list gives the first word.
template <WordEnum E>
std::string_view word_of(E e) {
    const auto& words = EnumWords<E>::words;
    const auto i = static_cast<std::size_t>(e);
    return i < words.size() ? words[i] : words[0];
}

Read<std::size_t> read_enum_index(const Value& v, std::span<const std::string_view> words);

template <WordEnum E>
struct Codec<E> {
    static Read<E> read(const Value& v, Source) {
        auto got = read_enum_index(v, EnumWords<E>::words);
        if (!got) return std::unexpected(std::move(got).error());
        return static_cast<E>(*got);
    }
    static void write(JsonWriter& w, E e) { w.string(word_of(e)); }
};

// The word as a JSON string value: "\"busy\"".
template <WordEnum E>
std::string word_json(E e) {
    std::string out;
    out.reserve(128);
    append_json_string(out, word_of(e));
    return out;
}

// ---- records --------------------------------------------------------------

enum class Presence {
    required,   // absence is an error
    optional,   // absent (object form only) or null: no value
    defaulted,  // absence leaves the record's default, in both forms
};

template <class R>
struct FieldRow {
    std::string_view key;
    Presence presence;
    bool omit_when_empty;  // writing leaves the key out when the optional has no value
    std::expected<void, std::string> (*read)(const Value&, Source, R&);
    void (*write)(JsonWriter&, const R&);
    bool (*has_value)(const R&);
};

template <class R>
struct RecordTable {
    std::string_view name;  // "LocalState"
    bool refuse_unknown;    // undeclared keys fail the read
    std::vector<FieldRow<R>> fields;
    std::vector<std::string_view> keys() const {
        std::vector<std::string_view> out;
        for (const auto& f : fields) out.push_back(f.key);
        return out;
    }
};

// "struct LocalState"
std::string struct_name(std::string_view name);
// "struct ServerList with 2 elements", "struct EnrollReply with 1 element"
std::string array_form_name(std::string_view name, std::size_t fields);

template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
    using Record = R;
    using Type = T;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

enum class Omit { never, when_empty };

// One row of a record table: field<&Profile::custom_headers>("custom_headers",
// Presence::defaulted, Omit::when_empty).
template <auto M>
FieldRow<typename MemberOf<M>::Record> field(std::string_view key, Presence presence, Omit omit = Omit::never) {
    using R = typename MemberOf<M>::Record;
    using T = typename MemberOf<M>::Type;
    FieldRow<R> f{};
    f.key = key;
    f.presence = presence;
    f.omit_when_empty = omit == Omit::when_empty;
    f.read = [](const Value& v, Source source, R& r) -> std::expected<void, std::string> {
        auto got = Codec<T>::read(v, source);
        if (!got) return std::unexpected(std::move(got).error());
        r.*M = std::move(*got);
        return {};
    };
    f.write = [](JsonWriter& w, const R& r) { Codec<T>::write(w, r.*M); };
    f.has_value = [](const R& r) {
        if constexpr (is_optional_v<T>) {
            return (r.*M).has_value();
        } else {
            (void)r;
            return true;
        }
    };
    return f;
}

// Reads a record in object form (keys) or array form (values in declaration
// order); any other kind fails with the invalid-type text for "struct Name".
template <class R>
Read<R> read_record(const Value& v, Source source, const RecordTable<R>& table) {
    R out{};
    const auto& fields = table.fields;
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const Member* m : members_in_order(v.as_object(), source)) {
            std::size_t i = 0;
            while (i < fields.size() && fields[i].key != m->key) ++i;
            if (i == fields.size()) {
                if (table.refuse_unknown) {
                    const auto keys = table.keys();
                    return std::unexpected(unknown_field(m->key, keys));
                }
                continue;
            }
            if (seen[i]) return std::unexpected(duplicate_field(m->key));
            if (auto r = fields[i].read(m->value, source, out); !r) return std::unexpected(std::move(r).error());
            seen[i] = true;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].presence == Presence::required) {
                return std::unexpected(missing_field(fields[i].key));
            }
        }
        return out;
    }
    if (v.is_array()) {
        const Array& elements = v.as_array();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < elements.size()) {
                if (auto r = fields[i].read(elements[i], source, out); !r) return std::unexpected(std::move(r).error());
            } else if (fields[i].presence != Presence::defaulted) {
                return std::unexpected(invalid_length(elements.size(), array_form_name(table.name, fields.size())));
            }
        }
        if (elements.size() > fields.size()) {
            if (source == Source::argument) return std::unexpected(invalid_length(elements.size(), fewer_elements));
            return std::unexpected(std::string(trailing_characters));
        }
        return out;
    }
    return std::unexpected(invalid_type(v, struct_name(table.name)));
}

// Writes a record as one object, keys in declaration order.
template <class R>
void write_record(JsonWriter& w, const R& r, const RecordTable<R>& table) {
    w.begin_object();
    for (const auto& f : table.fields) {
        if (f.omit_when_empty && !f.has_value(r)) continue;
        w.key(f.key);
        f.write(w, r);
    }
    w.end_object();
}

// Specialise for each record with `static const RecordTable<R>& table();`.
template <class R>
struct RecordTraits {};

template <class R>
concept Record = requires { RecordTraits<R>::table(); };

template <Record R>
struct Codec<R> {
    static Read<R> read(const Value& v, Source source) { return read_record(v, source, RecordTraits<R>::table()); }
    static void write(JsonWriter& w, const R& r) { write_record(w, r, RecordTraits<R>::table()); }
};

// Reads a record from file or body text: one value, whitespace around it.
template <Record R>
Read<R> read_record_text(std::string_view text) {
    auto doc = read_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    return Codec<R>::read(*doc, Source::text);
}

// Writes a record as JSON text.
template <Record R>
std::string record_text(const R& r, Layout layout = Layout::compact) {
    std::string out;
    JsonWriter w(out, layout);
    Codec<R>::write(w, r);
    return out;
}

}  // namespace qm::records
