#pragma once
// What the parts of the redaction share to read a line: character classes,
// spans to hide, the escapes and quotes logs write, and a setting's value
// after its name. Every reader here moves forward only.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::redaction::detail {

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
inline bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
inline bool is_any_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }
inline int hex_digit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
inline char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
// Characters of setting and header names.
inline bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }
inline bool is_base64url(char c) { return is_alnum(c) || c == '-' || c == '_'; }

inline bool is_number(std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether s at `at` starts with `word`, ASCII letters in any case.
inline bool starts_with_folded(std::string_view s, std::size_t at, std::string_view word) {
    if (s.size() - std::min(at, s.size()) < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower_ascii(s[at + k]) != word[k]) return false;
    return true;
}

// Whether the word is `lower_word`, ASCII letters in any case.
inline bool is_word(std::string_view word, std::string_view lower_word) {
    return word.size() == lower_word.size() && starts_with_folded(word, 0, lower_word);
}

// Sorted by start, overlapping and touching spans joined.
std::vector<Span> joined(std::vector<Span> spans);

// The text with each span (joined, inside the text) replaced by the mark.
std::string with_spans_hidden(std::string_view text, const std::vector<Span>& spans);

// The byte written at `i`, decoded; `step` is how many bytes it takes.
unsigned char decoded_byte(std::string_view s, std::size_t i, std::size_t& step);

// Where a terminal control sequence (ESC "[", parameter and intermediate
// bytes, a final byte) that starts at `at` ends; 0 when none starts there.
// Its bytes are read decoded as the known values are, since JSON writes the
// ESC "\u001b" and a URL "%1B". Both searches read past these: a colouring
// logger puts them around names and values and between a value's bytes, and
// a progress line starts with one that clears it (ESC [ 2 K).
std::size_t escape_end(std::string_view s, std::size_t at);

// A quote as logs write it: ' or " behind 0, 1, 3 or 7 backslashes (a string
// inside JSON inside JSON...), or " and ' written "\u0022", "\u0027", "%22" or "%27".
struct Quote {
    std::size_t length = 0;
    char mark = 0;                  // ' or " for the backslash kind; 0 for the others
    std::size_t backslashes = 0;    // before the mark
    std::string_view token;         // the whole quote, for the other kinds
};

std::optional<Quote> quote_at(std::string_view s, std::size_t at);

// Where the quoted text that starts at `from` ends (its closing quote), or
// the end of the line. A quote behind backslashes closes it only when that
// many backslashes mean the same nesting: within a string nested n deep, a
// quote of the string's own level is escaped once more. In a string
// between bare single quotes, a doubled quote ('') is one quote of the text.
std::size_t closing_quote(std::string_view s, std::size_t from, const Quote& q);

// Spaces, also percent-encoded ("%20"), and "+" where `plus` says a form encoding may use it.
std::size_t skip_spaces(std::string_view s, std::size_t at, bool plus);

struct Value {
    std::size_t begin = 0;
    std::size_t end = 0;   // for an unquoted value: == begin, the caller decides where it ends
    bool quoted = false;   // its end is known: a quoted value's, or a query parameter's
    bool encoded = false;  // the separator was percent-encoded: the value sits in a URL or form
};

// The colon an East Asian input method writes (U+FF1A), a separator as ":" is.
inline constexpr std::string_view wide_colon = "\xEF\xBC\x9A";

// 1 where a string's prefix starts at `at`: a Python bytes value (b'...'),
// SQL's national string (N'...') or PostgreSQL's escape string (E'...'), these
// two in either case as SQL reads them; else 0.
std::size_t string_prefix(std::string_view s, std::size_t at);

// Where the value of a URL query's parameter ends when the name that ends at
// `at` is one (it follows "?" or "&", and "=" follows it): at the next "&", a
// space or the line's end, whatever the value holds. Nothing otherwise.
std::optional<std::size_t> query_value_end(std::string_view s, std::size_t at);

// After a name ending at `at`: an optional closing quote of the name (or
// the "]" of a "[name]"), spaces, ":", "=" or "=>" (also "%3A", "%3D" and the
// wide colon; "," too where `pair` allows a tuple and the name was quoted),
// spaces, then the value: up to its closing quote (or the end of the line)
// when quoted. A string with a prefix (b'...', N'...', E'...') counts as
// quoted, and so does a query parameter's value, up to its end.
std::optional<Value> value_after_name(std::string_view s, std::size_t at, bool pair = false);

// The end of a run of value bytes from `at`: up to a space or one of `stops`.
// An escaped slash ("\/") is part of the run even when "\" stops it.
std::size_t run_end(std::string_view s, std::size_t at, std::string_view stops);

// Where an unquoted value ends: a header's at the end of the line, a value in
// a URL or form at its next parameter.
std::size_t unquoted_end(std::string_view s, const Value& v);

// A command line's next argument after the word that ends at `j`, quoted
// (also with a string's prefix) or not; none at the line's end or without a
// space between.
std::optional<Value> next_argument(std::string_view s, std::size_t j);

// How many spaces the line starts with.
std::size_t indentation(std::string_view s);

}  // namespace qm::redaction::detail
