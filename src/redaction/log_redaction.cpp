#include "redaction/log_redaction.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "platform/text.h"

namespace qm::redaction {

namespace {

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_any_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }
int hex_digit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
// Characters of setting and header names.
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }
// Characters of a token, a key or an encoded value: a cut never splits a run of them.
bool is_token_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '+' || c == '/' || c == '%'; }
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether s at `at` starts with `word`, ASCII letters in any case.
bool starts_with_folded(std::string_view s, std::size_t at, std::string_view word) {
    if (s.size() - std::min(at, s.size()) < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower_ascii(s[at + k]) != word[k]) return false;
    return true;
}

// Whether the word is `lower_word`, ASCII letters in any case.
bool is_word(std::string_view word, std::string_view lower_word) {
    return word.size() == lower_word.size() && starts_with_folded(word, 0, lower_word);
}

// Sorted by start, overlapping and touching spans joined.
std::vector<Span> joined(std::vector<Span> spans) {
    std::erase_if(spans, [](const Span& s) { return s.begin >= s.end; });
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Span> out;
    for (const Span& s : spans) {
        if (!out.empty() && s.begin <= out.back().end) {
            out.back().end = std::max(out.back().end, s.end);
        } else {
            out.push_back(s);
        }
    }
    return out;
}

// The text with each span (joined, inside the text) replaced by the mark.
std::string with_spans_hidden(std::string_view text, const std::vector<Span>& spans) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const Span& s : spans) {
        out.append(text.substr(at, s.begin - at));
        out.append(redacted);
        at = s.end;
    }
    out.append(text.substr(at));
    return out;
}

// --- values this program holds ------------------------------------------------------------------

// Known values and the log are compared with "%XX", "\/" and "\u00XX"
// decoded, "+" read as a space (as a form-encoded value means it) and ASCII
// letters in lower case: a value written percent-encoded, with escaped
// slashes or in another letter case then reads as the value itself.

// The byte written at `i`, decoded; `step` is how many bytes it takes.
unsigned char decoded_byte(std::string_view s, std::size_t i, std::size_t& step) {
    const std::size_t n = s.size();
    const char c = s[i];
    step = 1;
    if (c == '%' && i + 2 < n && is_any_hex(s[i + 1]) && is_any_hex(s[i + 2])) {
        step = 3;
        return static_cast<unsigned char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
    }
    if (c == '\\' && i + 1 < n && s[i + 1] == '/') {
        step = 2;
        return '/';
    }
    if (c == '\\' && i + 5 < n && s[i + 1] == 'u' && s[i + 2] == '0' && s[i + 3] == '0' && s[i + 4] >= '0' &&
        s[i + 4] <= '7' && is_any_hex(s[i + 5])) {
        step = 6;
        return static_cast<unsigned char>(hex_digit(s[i + 4]) * 16 + hex_digit(s[i + 5]));
    }
    return static_cast<unsigned char>(c);
}

char folded(unsigned char c) { return c == '+' ? ' ' : lower_ascii(static_cast<char>(c)); }

std::string canonical(std::string_view s) {
    std::string out;
    for (std::size_t i = 0, step = 1; i < s.size(); i += step) out.push_back(folded(decoded_byte(s, i, step)));
    return out;
}

std::string json_escaped(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Where a terminal control sequence (ESC "[", parameter and intermediate
// bytes, a final byte) that starts at `at` ends; 0 when none starts there.
// Its bytes are read decoded as the known values are, since JSON writes the
// ESC "\u001b" and a URL "%1B". Both searches read past these: a colouring
// logger puts them around names and values and between a value's bytes, and
// a progress line starts with one that clears it (ESC [ 2 K).
std::size_t escape_end(std::string_view s, std::size_t at) {
    const char c = s[at];
    std::size_t step = 1;
    if (c != '\x1b' && ((c != '\\' && c != '%') || decoded_byte(s, at, step) != 0x1B)) return 0;
    at += step;
    if (at >= s.size() || decoded_byte(s, at, step) != '[') return 0;
    at += step;
    while (at < s.size()) {
        const unsigned char b = decoded_byte(s, at, step);
        at += step;
        if (b >= 0x40 && b <= 0x7E) return at;
        if (b < 0x20 || b > 0x3F) return 0;
    }
    return 0;
}

// All known values, in their canonical form and JSON-escaped, found in one
// pass over a line (an Aho-Corasick automaton over the bytes the values use).
class KnownValues {
public:
    explicit KnownValues(const std::vector<std::string>& secrets) {
        std::vector<std::string> patterns;
        for (const std::string& secret : secrets) {
            // A log line never holds a line break, so such a value cannot match as a whole.
            if (secret.size() < shortest_known_secret || secret.find('\n') != std::string::npos) continue;
            // No more of a value than a shown line holds can be shown, so a
            // longer one is searched by its start: what the cut leaves of it
            // is hidden all the same, and the automaton stays small.
            for (const std::string& form : {secret, json_escaped(secret)}) {
                std::string value = canonical(form);
                value.resize(std::min(value.size(), longest_shown_line));
                if (!value.empty()) patterns.push_back(std::move(value));
            }
        }
        std::sort(patterns.begin(), patterns.end());
        patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
        if (patterns.empty()) return;

        for (const std::string& p : patterns) {
            for (char c : p) {
                auto& k = class_of_[static_cast<unsigned char>(c)];
                if (k == 0) k = static_cast<std::uint16_t>(classes_++);
            }
            longest_value_ = std::max(longest_value_, p.size());
        }
        // The log's bytes are folded by their class: capitals and "+" read
        // as what the values hold instead.
        for (int c = 0; c < 256; ++c) class_of_[c] = class_of_[static_cast<unsigned char>(folded(static_cast<unsigned char>(c)))];
        constexpr std::uint32_t none = UINT32_MAX;
        next_.assign(classes_, none);
        longest_.assign(1, 0);
        for (const std::string& p : patterns) {
            std::uint32_t state = 0;
            for (char c : p) {
                std::uint32_t& to = next_[state * classes_ + class_of_[static_cast<unsigned char>(c)]];
                if (to == none) {
                    to = static_cast<std::uint32_t>(longest_.size());
                    longest_.push_back(0);
                    next_.resize(next_.size() + classes_, none);
                }
                state = next_[state * classes_ + class_of_[static_cast<unsigned char>(c)]];
            }
            longest_[state] = std::max<std::uint32_t>(longest_[state], static_cast<std::uint32_t>(p.size()));
        }
        std::vector<std::uint32_t> fail(longest_.size(), 0);
        std::deque<std::uint32_t> queue;
        for (std::size_t k = 0; k < classes_; ++k) {
            std::uint32_t& to = next_[k];
            if (to == none) {
                to = 0;
            } else {
                queue.push_back(to);
            }
        }
        while (!queue.empty()) {
            const std::uint32_t state = queue.front();
            queue.pop_front();
            // A shorter value ending where this state's text ends.
            longest_[state] = std::max(longest_[state], longest_[fail[state]]);
            for (std::size_t k = 0; k < classes_; ++k) {
                std::uint32_t& to = next_[state * classes_ + k];
                const std::uint32_t via_fail = next_[fail[state] * classes_ + k];
                if (to == none) {
                    to = via_fail;
                } else {
                    fail[to] = via_fail;
                    queue.push_back(to);
                }
            }
        }
        // Each entry as the first entry of its state's row, marked where a
        // value ends there: the scan then takes one load a byte.
        for (std::uint32_t& to : next_) to = static_cast<std::uint32_t>(to * classes_) | (longest_[to] ? ends_value : 0);
    }

    // The values that start before `starts_before`. Decodes the text as it
    // goes and reads past terminal escapes; `from` is scratch room for where
    // each decoded byte began.
    void find_in(std::string_view text, std::size_t starts_before, std::vector<std::size_t>& from,
                 std::vector<Span>& out) const {
        if (next_.empty()) return;
        std::uint32_t row = 0;
        std::size_t count = 0;
        // How the bytes are written, and the escapes between them, set no
        // bound on how far such a value reaches, but a count of bytes read
        // does: it ends within its longest length past `starts_before`.
        std::size_t left_past = longest_value_;
        const std::size_t most_read = std::min(text.size(), starts_before + left_past);
        if (from.size() < most_read) from.resize(most_read);
        for (std::size_t i = 0, step = 1; i < text.size(); i += step) {
            const char c = text[i];
            const unsigned char byte =
                c == '%' || c == '\\' ? decoded_byte(text, i, step) : (step = 1, static_cast<unsigned char>(c));
            if (byte == 0x1B) {
                if (const std::size_t end = escape_end(text, i)) {
                    step = end - i;
                    continue;
                }
            }
            if (i >= starts_before && left_past-- == 0) return;
            from[count++] = i;
            const std::uint32_t to = next_[row + class_of_[byte]];
            row = to & ~ends_value;
            if (to & ends_value) out.push_back({from[count - longest_[row / classes_]], i + step});
        }
    }

private:
    static constexpr std::uint32_t ends_value = 1u << 31;
    std::array<std::uint16_t, 256> class_of_{};  // 0: a byte no value holds
    std::size_t classes_ = 1;
    std::vector<std::uint32_t> next_;     // state * classes_ + class -> the next state's row
    std::vector<std::uint32_t> longest_;  // the longest value ending in each state
    std::size_t longest_value_ = 0;  // in decoded bytes
};

// --- private-key blocks, which span lines -------------------------------------------------------

struct PemMarker {
    bool begin = false;
    std::size_t at = 0;   // first byte of "-----BEGIN"/"-----END"
    std::size_t end = 0;  // after the closing "-----"
};

// The BEGIN and END markers of private keys in one line, in order.
std::vector<PemMarker> pem_markers(std::string_view line) {
    constexpr std::string_view dashes = "-----";
    std::vector<PemMarker> found;
    std::size_t at = line.find(dashes);
    while (at != std::string_view::npos) {
        const std::string_view rest = line.substr(at + dashes.size());
        const bool begin = rest.starts_with("BEGIN ");
        if (!begin && !rest.starts_with("END ")) {
            at = line.find(dashes, at + 1);
            continue;
        }
        const std::size_t label = at + dashes.size() + (begin ? 6 : 4);
        const std::size_t close = line.find(dashes, label);
        if (close == std::string_view::npos) break;
        // PEM's "… PRIVATE KEY" and OpenPGP's "PGP PRIVATE KEY BLOCK".
        const std::string_view name = line.substr(label, close - label);
        if (name.ends_with("PRIVATE KEY") || name.ends_with("PRIVATE KEY BLOCK"))
            found.push_back({begin, at, close + dashes.size()});
        at = line.find(dashes, close + dashes.size());
    }
    return found;
}

// Per line, the parts inside a private-key block. A block whose BEGIN lies
// before the first line (the tail starts inside it) counts from the start.
std::vector<std::vector<Span>> pem_spans(const std::vector<std::string_view>& lines) {
    std::vector<std::vector<PemMarker>> markers;
    markers.reserve(lines.size());
    std::optional<bool> first_is_begin;
    for (std::string_view line : lines) {
        markers.push_back(pem_markers(line));
        if (!first_is_begin && !markers.back().empty()) first_is_begin = markers.back().front().begin;
    }
    bool inside = first_is_begin.has_value() && !*first_is_begin;
    std::vector<std::vector<Span>> spans(lines.size());
    for (std::size_t l = 0; l < lines.size(); ++l) {
        std::size_t start = 0;
        for (const PemMarker& m : markers[l]) {
            if (inside && !m.begin) {
                spans[l].push_back({start, m.at});
                inside = false;
            } else if (!inside && m.begin) {
                inside = true;
                start = m.end;
            }
        }
        if (inside) spans[l].push_back({start, lines[l].size()});
    }
    return spans;
}

// --- hiding by form, within one (already cut) line ----------------------------------------------

// A quote as logs write it: ' or " behind 0, 1, 3 or 7 backslashes (a string
// inside JSON inside JSON...), or " and ' written "\u0022", "\u0027", "%22" or "%27".
struct Quote {
    std::size_t length = 0;
    char mark = 0;                  // ' or " for the backslash kind; 0 for the others
    std::size_t backslashes = 0;    // before the mark
    std::string_view token;         // the whole quote, for the other kinds
};

std::optional<Quote> quote_at(std::string_view s, std::size_t at) {
    const std::size_t n = s.size();
    std::size_t k = at;
    while (k < n && s[k] == '\\') ++k;
    const std::size_t backslashes = k - at;
    if (k < n && (s[k] == '"' || s[k] == '\'')) {
        if (backslashes == 0 || backslashes == 1 || backslashes == 3 || backslashes == 7)
            return Quote{backslashes + 1, s[k], backslashes, {}};
        return std::nullopt;
    }
    if (backslashes > 0 && (starts_with_folded(s, k - 1, "\\u0022") || starts_with_folded(s, k - 1, "\\u0027")))
        return Quote{backslashes + 5, 0, 0, s.substr(at, backslashes + 5)};
    if (backslashes == 0 && (starts_with_folded(s, at, "%22") || starts_with_folded(s, at, "%27")))
        return Quote{3, 0, 0, s.substr(at, 3)};
    return std::nullopt;
}

// Where the quoted text that starts at `from` ends (its closing quote), or
// the end of the line. A quote behind backslashes closes it only when that
// many backslashes mean the same nesting: within a string nested n deep, a
// quote of the string's own level is escaped once more.
std::size_t closing_quote(std::string_view s, std::size_t from, const Quote& q) {
    const std::size_t n = s.size();
    if (q.mark == 0) {
        const std::string token = platform::ascii_lowercase(q.token);
        for (std::size_t at = from; at + token.size() <= n; ++at)
            if (starts_with_folded(s, at, token)) return at;
        return n;
    }
    const std::size_t period = 2 * (q.backslashes + 1);
    std::size_t run = 0;
    for (std::size_t at = from; at < n; ++at) {
        if (s[at] == '\\') {
            ++run;
            continue;
        }
        if (s[at] == q.mark && run % period == q.backslashes) return at - q.backslashes;
        run = 0;
    }
    return n;
}

// Spaces, also percent-encoded ("%20"), and "+" where `plus` says a form encoding may use it.
std::size_t skip_spaces(std::string_view s, std::size_t at, bool plus) {
    for (;;) {
        if (at < s.size() && (is_space(s[at]) || (plus && s[at] == '+'))) {
            ++at;
        } else if (s.substr(at).starts_with("%20")) {
            at += 3;
        } else {
            return at;
        }
    }
}

struct Value {
    std::size_t begin = 0;
    std::size_t end = 0;   // for an unquoted value: == begin, the caller decides where it ends
    bool quoted = false;
    bool encoded = false;  // the separator was percent-encoded: the value sits in a URL or form
};

// 1 where a string's prefix starts at `at`: a Python bytes value (b'...')
// or SQL's national string (N'...'); else 0.
std::size_t string_prefix(std::string_view s, std::size_t at) {
    if (at + 1 >= s.size()) return 0;
    if (s[at] == 'b') return s[at + 1] == '\'' || s[at + 1] == '"' ? 1 : 0;
    return s[at] == 'N' && s[at + 1] == '\'' ? 1 : 0;
}

// After a name ending at `at`: an optional closing quote of the name (or
// the "]" of a "[name]"), spaces, ":", "=" or "=>" (also "%3A", "%3D"; ","
// too where `pair` allows a tuple and the name was quoted), spaces, then the
// value: up to its closing quote (or the end of the line) when quoted. A
// Python bytes value (b'...') and SQL's N'...' count as quoted.
std::optional<Value> value_after_name(std::string_view s, std::size_t at, bool pair = false) {
    const std::size_t n = s.size();
    bool name_quoted = false;
    if (auto q = quote_at(s, at)) {
        at += q->length;
        name_quoted = true;
    } else if (at < n && s[at] == ']') {
        // print_r's "[name] => value"
        ++at;
    }
    at = skip_spaces(s, at, false);
    bool encoded = false;
    const bool by_comma = pair && name_quoted && at < n && s[at] == ',';
    if (at + 1 < n && s[at] == '=' && s[at + 1] == '>') {
        // Ruby's, Perl's and PHP's pairs: "name" => value, :name=>value.
        at += 2;
    } else if (at < n && (s[at] == ':' || s[at] == '=' || by_comma)) {
        ++at;
    } else if (starts_with_folded(s, at, "%3a") || starts_with_folded(s, at, "%3d")) {
        at += 3;
        encoded = true;
    } else {
        return std::nullopt;
    }
    at = skip_spaces(s, at, encoded);
    const std::size_t prefix = string_prefix(s, at);
    if (auto q = quote_at(s, at + prefix)) {
        const std::size_t begin = at + prefix + q->length;
        return Value{begin, closing_quote(s, begin, *q), true, encoded};
    }
    if (by_comma) return std::nullopt;  // a tuple's value is always quoted
    return Value{at, at, false, encoded};
}

// The end of a run of value bytes from `at`: up to a space or one of `stops`.
// An escaped slash ("\/") is part of the run even when "\" stops it.
std::size_t run_end(std::string_view s, std::size_t at, std::string_view stops) {
    while (at < s.size() && !is_space(s[at])) {
        if (s[at] == '\\' && at + 1 < s.size() && s[at + 1] == '/') {
            at += 2;
            continue;
        }
        if (stops.find(s[at]) != std::string_view::npos) break;
        ++at;
    }
    return at;
}

// Where an unquoted value ends: a header's at the end of the line, a value in
// a URL or form at its next parameter.
std::size_t unquoted_end(std::string_view s, const Value& v) {
    if (v.quoted) return v.end;
    if (!v.encoded) return s.size();
    const std::size_t end = run_end(s, v.begin, "&\"'");
    const std::size_t amp = s.substr(v.begin, end - v.begin).find("%26");
    return amp == std::string_view::npos ? end : v.begin + amp;
}

// Scheme words after which "+" stands for the space of an encoded header.
bool is_auth_scheme(std::string_view word) {
    const std::string lower = platform::ascii_lowercase(word);
    for (std::string_view scheme : {"bearer", "basic", "token", "digest", "native", "apikey", "negotiate"})
        if (lower == scheme) return true;
    return false;
}

// `count`: a plural (max_tokens, keys) that counts things when its value is a number.
// `set_only`: secret only where a value is set to it (SSHPASS=…), since the
// bare word names a program or a step as often (sshpass, a second pass).
enum class NameKind { none, credential, cookie, cookies, protocols, secret, count, set_only };

// A secret's name given as the value of "name" (or "Property"), which lends
// its kind to the "value" beside it, in the same object or list item; it
// reaches `lines_after` lines past its own (YAML and Spring write the two
// on lines of their own).
struct Named {
    NameKind kind = NameKind::none;
    int lines_after = 0;
};
inline constexpr int named_reach = 2;

// What a line leaves to the lines after it: the value of a secret name
// that ends its line (a pretty printer puts it on the next line, a folded
// header goes on in indented lines), a YAML block scalar's indented lines,
// or a netrc entry that goes on in the next line (netrc files write one
// word and its value a line).
struct Carry {
    enum class Kind { none, value, count, credential, continuation, block, netrc };
    Kind kind = Kind::none;
    std::size_t indent = 0;  // a block's: the indentation of its name's line
    Named named;             // kept apart from the kinds above
};

std::size_t indentation(std::string_view s) {
    std::size_t k = 0;
    while (k < s.size() && is_space(s[k])) ++k;
    return k;
}

// Whether an unquoted value is a YAML block indicator ("|", ">-", "|2+"...)
// with nothing after it but a comment.
bool is_block_indicator(std::string_view s, std::size_t at) {
    if (at >= s.size() || (s[at] != '|' && s[at] != '>')) return false;
    ++at;
    const auto is_mark = [](char c) { return c == '-' || c == '+' || (c >= '1' && c <= '9'); };
    for (int k = 0; k < 2 && at < s.size() && is_mark(s[at]); ++k) ++at;
    const std::size_t after = skip_spaces(s, at, false);
    return after == s.size() || (after > at && s[after] == '#');
}

// An Authorization header's credential: everything after the scheme word
// (or the whole value when it is a single word); an unquoted value runs to
// the end of the line, since credentials such as Digest hold spaces. A
// header that ends after its name or its scheme word goes on in the next line.
std::size_t hide_credential(std::string_view s, Value v, std::vector<Span>& out, Carry& carry) {
    // Go prints a header map's values as lists: map[Authorization:[Bearer …] Accept:[…]].
    if (!v.quoted && v.begin < s.size() && s[v.begin] == '[') {
        const std::size_t close = s.find(']', v.begin);
        if (close != std::string_view::npos) v = Value{v.begin + 1, close, true, v.encoded};
    }
    const std::size_t end = unquoted_end(s, v);
    std::size_t scheme = v.begin;
    while (scheme < end && is_alnum(s[scheme])) ++scheme;
    const bool known_scheme = is_auth_scheme(s.substr(v.begin, scheme - v.begin));
    const std::size_t after = std::min(end, skip_spaces(s, scheme, known_scheme));
    if (!v.quoted && after == s.size()) {
        if (v.begin == s.size()) {
            carry.kind = Carry::Kind::credential;
            return end;
        }
        if (known_scheme) {
            carry.kind = Carry::Kind::continuation;
            return end;
        }
    }
    const bool has_scheme = scheme > v.begin && after > scheme;
    out.push_back({has_scheme ? after : v.begin, end});
    return end;
}

bool is_number(std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A setting's value; an unquoted one up to a space or a delimiter. A value
// that starts with an authorization scheme ("auth": "Basic ...") keeps it.
// true and false are shown (pin=true says nothing), and so is the number a
// name that counts (max_tokens) stands for.
std::size_t hide_setting_value(std::string_view s, const Value& v, bool counts, std::vector<Span>& out) {
    std::size_t end = v.quoted ? v.end : run_end(s, v.begin, "\"',;}&\\");
    if (v.encoded && !v.quoted) end = std::min(end, unquoted_end(s, v));
    std::size_t scheme = v.begin;
    while (scheme < end && is_alnum(s[scheme])) ++scheme;
    std::size_t begin = v.begin;
    if (is_auth_scheme(s.substr(v.begin, scheme - v.begin))) {
        const std::size_t after = skip_spaces(s, scheme, true);
        if (after > scheme) {
            begin = after;
            if (!v.quoted) end = run_end(s, after, "\"',;}&\\");
        }
    }
    const std::string_view value = s.substr(begin, end - begin);
    const bool shown = is_word(value, "true") || is_word(value, "false") || (counts && is_number(value));
    if (!shown) out.push_back({begin, end});
    return end;
}

// Each cookie's value ("name=value" pairs split by ";").
std::size_t hide_cookie_values(std::string_view s, const Value& v, std::vector<Span>& out) {
    const std::size_t end = unquoted_end(s, v);
    std::size_t at = v.begin;
    while (at < end) {
        std::size_t pair_end = s.find(';', at);
        if (pair_end == std::string_view::npos || pair_end > end) pair_end = end;
        const std::size_t eq = s.find('=', at);
        if (eq != std::string_view::npos && eq < pair_end) out.push_back({eq + 1, pair_end});
        at = pair_end + 1;
    }
    return end;
}

// Each comma-separated item of the value (the tokens a WebSocket client
// offers as its protocols).
std::size_t hide_list_items(std::string_view s, const Value& v, std::vector<Span>& out) {
    const std::size_t end = unquoted_end(s, v);
    for (std::size_t at = v.begin; at < end;) {
        std::size_t item_end = s.find(',', at);
        if (item_end == std::string_view::npos || item_end > end) item_end = end;
        const std::size_t begin = skip_spaces(s, at, false);
        std::size_t last = item_end;
        while (last > begin && is_space(s[last - 1])) --last;
        out.push_back({begin, last});
        at = item_end + 1;
    }
    return end;
}

// The values of a dictionary or JSON object of cookies ({'name': 'value', ...}),
// starting at its "{". Answers where it ends.
std::size_t hide_dict_values(std::string_view s, std::size_t at, std::vector<Span>& out) {
    const std::size_t n = s.size();
    ++at;
    while (at < n) {
        at = skip_spaces(s, at, false);
        if (at < n && s[at] == ',') {
            ++at;
            continue;
        }
        if (at >= n || s[at] == '}') return std::min(at + 1, n);
        // The name, quoted or bare.
        if (auto q = quote_at(s, at)) {
            at = closing_quote(s, at + q->length, *q);
        } else {
            while (at < n && is_name_char(s[at])) ++at;
        }
        const auto v = value_after_name(s, at);
        if (!v) return at;
        if (v->quoted) {
            out.push_back({v->begin, v->end});
            at = v->end;
            if (auto q = quote_at(s, at)) at += q->length;
        } else {
            const std::size_t end = run_end(s, v->begin, ",}\"'");
            out.push_back({v->begin, end});
            at = end;
        }
    }
    return n;
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// The last part of a setting name: after its last "_", "-" or ".", or from
// where the letter case changes (dbPass: "Pass", APIKey: "Key").
std::string_view last_name_part(std::string_view name) {
    std::size_t from = 0;
    for (std::size_t k = 0; k < name.size(); ++k) {
        if (name[k] == '_' || name[k] == '-' || name[k] == '.') {
            from = k + 1;
        } else if (k > 0 && is_upper(name[k]) &&
                   (is_lower(name[k - 1]) || (name[k - 1] >= '0' && name[k - 1] <= '9') ||
                    (is_upper(name[k - 1]) && k + 1 < name.size() && is_lower(name[k + 1])))) {
            from = k;
        }
    }
    return name.substr(from);
}


// A name is secret by its last part: a word inside a longer one (keyboard,
// monkey, secretary) or before the last part (key_id, token_count) is not
// what the name holds. Names written as one word are secret by their end.
constexpr std::string_view secret_words[] = {"key",     "token",     "secret", "password", "credential",
                                             "credentials", "ticket", "session", "signature", "pass",
                                             "passwd",  "pwd",       "auth",   "otp",      "pin",
                                             "jwt"};
constexpr std::string_view counted_words[] = {"keys", "tokens", "secrets", "passwords", "tickets"};
constexpr std::string_view secret_compounds[] = {"apikey",      "accesskey",    "secretkey",    "privatekey",
                                                 "accesstoken", "refreshtoken", "authtoken",    "apitoken",
                                                 "idtoken",     "sessiontoken", "clientsecret", "pairingcode",
                                                 "passphrase",  "codeverifier", "password",     "passwd",
                                                 "keydata",     "requirepass",  "masterauth"};

// Read once for every word of a line, so without taking memory.
NameKind name_kind(std::string_view name) {
    const auto ends_with = [&](std::string_view word) {
        return name.size() >= word.size() && starts_with_folded(name, name.size() - word.size(), word);
    };
    if (ends_with("authorization")) return NameKind::credential;
    if (ends_with("cookie")) return NameKind::cookie;
    if (ends_with("cookies")) return NameKind::cookies;
    // The end of the name without its separators, in lower case, as long as the longest compound.
    std::array<char, 20> end{};
    std::size_t held = 0;
    for (std::size_t k = name.size(); k > 0 && held < end.size(); --k)
        if (name[k - 1] != '_' && name[k - 1] != '-' && name[k - 1] != '.')
            end[end.size() - ++held] = lower_ascii(name[k - 1]);
    const std::string_view compact(end.data() + end.size() - held, held);
    if (compact == "secwebsocketprotocol") return NameKind::protocols;
    const std::string_view last = last_name_part(name);
    for (std::string_view word : secret_words)
        if (is_word(last, word)) return NameKind::secret;
    // A session's key as web frameworks name it (sessionid, JSESSIONID; not
    // session_id, which names a conversation as often), and a form's csrf…token.
    const auto last_ends_with = [&](std::string_view word) {
        return last.size() >= word.size() && starts_with_folded(last, last.size() - word.size(), word);
    };
    if (last_ends_with("sessionid") || (starts_with_folded(last, 0, "csrf") && last_ends_with("token")))
        return NameKind::secret;
    // A one-word name that ends in a secret word (PGPASSWORD, kubeconfig's
    // client-key-data, redis' requirepass); sudoers' NOPASSWD is a rule.
    for (std::string_view word : secret_compounds)
        if (compact.ends_with(word) && compact != "nopasswd") return NameKind::secret;
    // A second password field: password2, new_password1, password_confirmation.
    std::string_view undigited = compact;
    while (!undigited.empty() && undigited.back() >= '0' && undigited.back() <= '9') undigited.remove_suffix(1);
    if ((undigited.size() < compact.size() && undigited.ends_with("password")) ||
        compact.ends_with("passwordconfirmation"))
        return NameKind::secret;
    // A one-word name that ends in pass (SSHPASS, smtppass), but not the
    // English words that do (bypass, compass) nor the filters that pass a band.
    if (compact.ends_with("pass")) {
        for (std::string_view word :
             {"bypass", "compass", "overpass", "underpass", "surpass", "trespass", "highpass", "lowpass"})
            if (compact.ends_with(word)) return NameKind::none;
        return NameKind::set_only;
    }
    for (std::string_view word : counted_words)
        if (is_word(last, word)) return NameKind::count;
    return NameKind::none;
}

bool is_base64url(char c) { return is_alnum(c) || c == '-' || c == '_'; }

// The end of a JWT ("eyJ…" "." "eyJ…" "." signature, its header and payload
// JSON in base64url) that starts at `p`, or where the scan may go on: a
// failed one fails the same from any later start inside its first part.
std::pair<bool, std::size_t> jwt_at(std::string_view s, std::size_t p, std::size_t to) {
    std::size_t q = p;
    while (q < to && is_base64url(s[q])) ++q;
    const std::size_t first_end = q;
    if (q >= to || s[q] != '.' || to - (q + 1) < 3 || s.substr(q + 1, 3) != "eyJ") return {false, first_end};
    for (q += 1; q < to && is_base64url(s[q]);) ++q;
    if (q >= to || s[q] != '.') return {false, first_end};
    for (q += 1; q < to && is_base64url(s[q]);) ++q;
    return {true, q};
}

// Whether [from, to) holds only letters and digits (`letters`: letters only).
bool all_alnum(std::string_view s, std::size_t from, std::size_t to, bool letters) {
    for (std::size_t k = from; k < to; ++k)
        if (letters ? !(is_upper(s[k]) || is_lower(s[k])) : !is_alnum(s[k])) return false;
    return true;
}

// The length of a token of a code host or a model hub that starts at `p`,
// each shape with its fixed length: gh[pousr]_ and 36 letters or digits,
// github_pat_ and 22 and 59 of them around "_", hf_ and 34 letters. 0 when
// none starts there, or when more of the word follows (hf_hub_download).
std::size_t fixed_token_at(std::string_view s, std::size_t p, std::size_t to) {
    const std::string_view rest = s.substr(p, to - p);
    std::size_t length = 0;
    if (rest.size() >= 40 && rest.starts_with("gh") && std::string_view("pousr").find(rest[2]) != std::string_view::npos &&
        rest[3] == '_' && all_alnum(s, p + 4, p + 40, false)) {
        length = 40;
    } else if (rest.size() >= 93 && rest.starts_with("github_pat_") && all_alnum(s, p + 11, p + 33, false) &&
               rest[33] == '_' && all_alnum(s, p + 34, p + 93, false)) {
        length = 93;
    } else if (rest.size() >= 37 && rest.starts_with("hf_") && all_alnum(s, p + 3, p + 37, true)) {
        length = 37;
    }
    if (length == 0 || (p + length < s.size() && (is_alnum(s[p + length]) || s[p + length] == '_'))) return 0;
    return length;
}

// sk-, pk-, rk- and ak- keys, launch tickets (three letters, "_", 64
// hexadecimal digits), JWTs and the fixed token shapes inside one word.
void hide_key_shapes(std::string_view s, std::size_t from, std::size_t to, std::vector<Span>& out) {
    for (std::size_t p = from; p < to; ++p) {
        const std::string_view rest = s.substr(p, to - p);
        const bool at_boundary = p == 0 || !(is_alnum(s[p - 1]) || s[p - 1] == '_');
        if (at_boundary && (s[p] == 'g' || s[p] == 'h')) {
            if (const std::size_t length = fixed_token_at(s, p, to)) {
                out.push_back({p, p + length});
                p += length - 1;
                continue;
            }
        }
        if (at_boundary && rest.starts_with("eyJ")) {
            const auto [found, end] = jwt_at(s, p, to);
            if (found) out.push_back({p, end});
            p = end - 1;
            continue;
        }
        if (at_boundary && rest.size() > 3 && rest[1] == 'k' && rest[2] == '-' &&
            std::string_view("spra").find(rest[0]) != std::string_view::npos) {
            std::size_t q = p + 3;
            while (q < to && (is_alnum(s[q]) || s[q] == '_' || s[q] == '-')) ++q;
            if (q - (p + 3) >= 8) {
                out.push_back({p, q});
                p = q - 1;
                continue;
            }
        }
        if (s[p] == '_' && p >= from + 3 && to - p > 64 &&
            std::all_of(s.begin() + static_cast<std::ptrdiff_t>(p - 3), s.begin() + static_cast<std::ptrdiff_t>(p),
                        [](char c) { return c >= 'a' && c <= 'z'; }) &&
            std::all_of(s.begin() + static_cast<std::ptrdiff_t>(p + 1), s.begin() + static_cast<std::ptrdiff_t>(p + 65),
                        is_lower_hex)) {
            out.push_back({p - 3, p + 65});
            p += 64;
        }
    }
}

// Whether the quoted name at `i` opens a tuple: "('name'", "(b'name'", "(\"name\"",
// or a list that is an item of a list ([["name", "value"], ...]).
bool opens_tuple(std::string_view s, std::size_t i) {
    if (i == 0 || (s[i - 1] != '\'' && s[i - 1] != '"')) return false;
    --i;
    if (i > 0 && s[i - 1] == 'b') --i;
    while (i > 0 && is_space(s[i - 1])) --i;
    if (i > 0 && s[i - 1] == '(') return true;
    if (i == 0 || s[i - 1] != '[') return false;
    --i;
    while (i > 0 && is_space(s[i - 1])) --i;
    return i > 0 && (s[i - 1] == '[' || s[i - 1] == ',');
}

// Whether the word at `i` follows a query's "?" or "&", a fragment's "#", or
// a ";" (spaces between allowed).
bool follows_parameter_mark(std::string_view s, std::size_t i) {
    if (i > 0 && (s[i - 1] == '?' || s[i - 1] == '&' || s[i - 1] == '#')) return true;
    while (i > 0 && is_space(s[i - 1])) --i;
    return i > 0 && s[i - 1] == ';';
}

// Where a name starts inside a word that begins right after an escape: the
// "u0022" of "\u0022name", the "n" of "\nname", the "22" of "%22name".
std::size_t name_start(std::string_view s, std::size_t i, std::size_t j) {
    if (i == 0) return i;
    if (s[i - 1] == '\\') {
        if (j - i > 5 && s[i] == 'u' && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                                    s.begin() + static_cast<std::ptrdiff_t>(i + 5), is_any_hex))
            return i + 5;
        if (j - i > 1 && std::string_view("nrtbf").find(s[i]) != std::string_view::npos) return i + 1;
    } else if (s[i - 1] == '%' && j - i > 2 && is_any_hex(s[i]) && is_any_hex(s[i + 1])) {
        return i + 2;
    }
    return i;
}

// Whether a word is base64 of "user:password" text, the credential the
// Basic scheme sends.
bool is_basic_credential(std::string_view word) {
    std::string decoded;
    std::uint32_t bits = 0;
    int held = 0;
    std::size_t k = 0;
    for (; k < word.size() && word[k] != '='; ++k) {
        const char c = word[k];
        const int v = is_upper(c) ? c - 'A' : is_lower(c) ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+' ? 62 : c == '/' ? 63 : -1;
        if (v < 0) return false;
        bits = ((bits << 6) | static_cast<std::uint32_t>(v)) & 0xFFFF;
        held += 6;
        if (held >= 8) {
            held -= 8;
            decoded.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    while (k < word.size() && word[k] == '=') ++k;
    const std::size_t colon = decoded.find(':');
    return k == word.size() && colon != std::string::npos && colon > 0 &&
           std::all_of(decoded.begin(), decoded.end(), [](char c) {
               const auto b = static_cast<unsigned char>(c);
               return b >= 0x20 && b != 0x7F;
           });
}

// A command line's next argument after the word that ends at `j`, quoted or
// not; none at the line's end or without a space between.
std::optional<Value> next_argument(std::string_view s, std::size_t j) {
    const std::size_t at = skip_spaces(s, j, false);
    if (at == j || at >= s.size()) return std::nullopt;
    if (auto q = quote_at(s, at)) return Value{at + q->length, closing_quote(s, at + q->length, *q), true, false};
    return Value{at, at, false, false};
}

// The value a command-line flag ("--password value") takes as its next argument.
std::size_t hide_flag_value(std::string_view s, std::size_t j, bool counts, std::vector<Span>& out) {
    const auto v = next_argument(s, j);
    if (!v || (!v->quoted && s[v->begin] == '-')) return j;
    return hide_setting_value(s, *v, counts, out);
}

// Whether the name's last part is "auth" (HTTPBasicAuth, requests.auth, auth).
bool names_auth(std::string_view name) { return is_word(last_name_part(name), "auth"); }

// The quoted items of a tuple, a call's arguments or a list, from its "("
// or "[". Code passes credentials as a (user, secret) pair, so the first of
// two or more items in a tuple or a call stays, as a URL's user does; a
// list holds secrets only. Items that are not literals (variables, keyword
// arguments) are left to the line's scan. Answers where the scan goes on
// (after the closing bracket, or at the first item not read), or nothing
// when no item is quoted: then the brackets are no tuple of values.
std::optional<std::size_t> hide_quoted_items(std::string_view s, std::size_t open, std::vector<Span>& out) {
    const std::size_t n = s.size();
    const char close = s[open] == '[' ? ']' : ')';
    std::vector<Span> quoted;
    bool first_quoted = false;
    std::size_t items = 0;
    std::size_t at = open + 1;
    std::size_t goes_on = n;
    for (;;) {
        at = skip_spaces(s, at, false);
        if (at < n && s[at] == close) {
            goes_on = at + 1;
            break;
        }
        const std::size_t item = at;
        const std::size_t prefix = string_prefix(s, at);
        if (auto q = at < n ? quote_at(s, at + prefix) : std::nullopt) {
            const std::size_t begin = at + prefix + q->length;
            const std::size_t end = closing_quote(s, begin, *q);
            quoted.push_back({begin, end});
            first_quoted = first_quoted || items == 0;
            at = std::min(n, end + q->length);
        } else {
            while (at < n && is_name_char(s[at])) ++at;
        }
        if (at == item) {
            goes_on = item;
            break;
        }
        ++items;
        at = skip_spaces(s, at, false);
        if (at < n && s[at] == ',') {
            ++at;
        } else if (at < n && s[at] == close) {
            goes_on = at + 1;
            break;
        } else {
            // The line's end (what an unclosed quote hid reaches it), or an
            // item of another shape, which the scan reads as it stands.
            goes_on = at < n ? item : n;
            break;
        }
    }
    if (quoted.empty()) return std::nullopt;
    const bool pair = close == ')' && items >= 2 && first_quoted;
    out.insert(out.end(), quoted.begin() + (pair ? 1 : 0), quoted.end());
    return goes_on;
}

// The password of a command line's "-u user:password" or "--user
// user:password" (also "--user=..." and in an argument list); the user
// stays, as in a URL. A uid:gid pair ("-u 1000:1000") holds no secret.
std::size_t hide_user_password(std::string_view s, std::size_t j, std::vector<Span>& out) {
    // "--user=...", or the next item of an argument list; else the next argument.
    const bool attached = j < s.size() && (s[j] == '=' || quote_at(s, j));
    const auto v = attached ? value_after_name(s, j, true) : next_argument(s, j);
    if (!v) return j;
    const std::size_t end = v->quoted ? v->end : run_end(s, v->begin, "\"'\\");
    const std::size_t colon = s.substr(v->begin, end - v->begin).find(':');
    if (colon == std::string_view::npos || v->begin + colon + 1 == end) return j;
    if (is_number(s.substr(v->begin, colon)) && is_number(s.substr(v->begin + colon + 1, end - v->begin - colon - 1)))
        return j;
    out.push_back({v->begin + colon + 1, end});
    return end;
}

// Where a netrc entry's words begin in a line: "machine <host>" followed by
// login, password, account or the line's end, or a line that starts with
// "default" followed by login or its end; after an entry's line (`goes_on`),
// a line that starts with one of its words. npos when the line holds none.
std::size_t netrc_entry(std::string_view s, bool goes_on) {
    const auto word_from = [&](std::size_t at) { return Span{at, run_end(s, at, "")}; };
    // The word after the spaces at `at`; empty when no space is there.
    const auto next_word = [&](std::size_t at) {
        const std::size_t begin = skip_spaces(s, at, false);
        return begin == at ? Span{at, at} : word_from(begin);
    };
    const auto word_is = [&](Span w, std::string_view word) { return s.substr(w.begin, w.end - w.begin) == word; };
    const auto line_ends = [&](std::size_t at) { return skip_spaces(s, at, false) == s.size(); };
    const std::size_t first = indentation(s);
    const Span first_word = word_from(first);
    if (goes_on) {
        for (std::string_view word : {"login", "password", "account", "machine", "default"})
            if (word_is(first_word, word)) return first;
    }
    if (word_is(first_word, "default") && (line_ends(first_word.end) || word_is(next_word(first_word.end), "login")))
        return first;
    for (std::size_t at = s.find("machine"); at != std::string_view::npos; at = s.find("machine", at + 1)) {
        if (at > 0 && !is_space(s[at - 1])) continue;
        const Span host = next_word(at + 7);
        if (host.begin == host.end) continue;
        const Span after = next_word(host.end);
        if (line_ends(host.end) || word_is(after, "login") || word_is(after, "password") || word_is(after, "account"))
            return at;
    }
    return std::string_view::npos;
}

// The word after a netrc entry's "password" (quoted or up to a space).
std::size_t hide_netrc_password(std::string_view s, std::size_t j, std::vector<Span>& out) {
    const auto v = next_argument(s, j);
    if (!v) return j;
    const std::size_t end = v->quoted ? v->end : run_end(s, v->begin, "");
    out.push_back({v->begin, end});
    return end;
}

// Everything a call wraps, from its "(" to the matching ")" (or the line's end).
std::size_t hide_call_inside(std::string_view s, std::size_t open, std::vector<Span>& out) {
    std::size_t depth = 0;
    for (std::size_t at = open; at < s.size(); ++at) {
        if (s[at] == '(') ++depth;
        if (s[at] == ')' && --depth == 0) {
            out.push_back({open + 1, at});
            return at + 1;
        }
    }
    out.push_back({open + 1, s.size()});
    return s.size();
}

// The word before `i`, spaces between; empty when none is there.
Span previous_word(std::string_view s, std::size_t i) {
    std::size_t end = i;
    while (end > 0 && is_space(s[end - 1])) --end;
    if (end == i) return {i, i};
    std::size_t begin = end;
    while (begin > 0 && is_name_char(s[begin - 1])) --begin;
    return {begin, end};
}

// Whether the word before `i` (spaces between) is `lower_word`.
bool previous_word_is(std::string_view s, std::size_t i, std::string_view lower_word) {
    const Span w = previous_word(s, i);
    return w.begin < w.end && is_word(s.substr(w.begin, w.end - w.begin), lower_word);
}

// Whether the "BY" at `i` is SQL's IDENTIFIED BY, also IDENTIFIED WITH
// plugin BY.
bool follows_identified(std::string_view s, std::size_t i) {
    if (previous_word_is(s, i, "identified")) return true;
    const Span plugin = previous_word(s, i);
    if (plugin.begin == plugin.end || !previous_word_is(s, plugin.begin, "with")) return false;
    return previous_word_is(s, previous_word(s, plugin.begin).begin, "identified");
}

// Whether a word is made of lower-case letters only, as the words of a
// sentence are and a credential hardly ever is.
bool is_lower_word(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Whether an unquoted value after "name:" is itself a setting
// ("auth: method=oidc"): it names how, not the secret, and the scan reads
// it as a setting of its own.
bool is_setting_after_colon(std::string_view s, const Value& v) {
    std::size_t before = v.begin;
    while (before > 0 && is_space(s[before - 1])) --before;
    if (before == v.begin || before == 0 || s[before - 1] != ':') return false;
    std::size_t k = v.begin;
    if (k >= s.size() || !(is_upper(s[k]) || is_lower(s[k]))) return false;
    while (k < s.size() && (is_alnum(s[k]) || s[k] == '_')) ++k;
    return k + 1 < s.size() && s[k] == '=' && s[k + 1] != '=' && !is_space(s[k + 1]);
}

// The quoted literal after the word that ends at `j` (SQL's PASSWORD '…'
// and IDENTIFIED BY '…'); `j` when none follows.
std::size_t hide_quoted_argument(std::string_view s, std::size_t j, std::vector<Span>& out) {
    const auto v = next_argument(s, j);
    if (!v || !v->quoted) return j;
    out.push_back({v->begin, v->end});
    return v->end;
}

// The commands whose password is a flag's value, each known by a word of
// the line before the flag: a login (docker login, podman login) and
// sshpass take it after -p, redis-cli after -a; the mysql family takes it
// attached (-pVALUE), and elsewhere -p is a port.
enum class Command : std::uint8_t { any, login, mysql, sshpass, redis_cli };

struct CommandWord {
    std::string_view word;  // in lower case
    bool by_start;          // also a longer word that starts with it (mysqldump, mariadb-dump)
    Command command;
};
constexpr CommandWord command_words[] = {
    {"login", false, Command::login},
    {"mysql", true, Command::mysql},
    {"mariadb", true, Command::mysql},
    {"sshpass", false, Command::sshpass},
    {"redis-cli", false, Command::redis_cli},
};

// What the line's words so far say about the commands it holds.
struct CommandWords {
    std::uint8_t seen = 0;  // a bit per Command
    void saw(std::string_view word) {
        for (const CommandWord& c : command_words)
            if (c.by_start ? starts_with_folded(word, 0, c.word) : is_word(word, c.word))
                seen |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(c.command));
    }
    bool holds(Command command) const {
        return command == Command::any || (seen & (1u << static_cast<unsigned>(command))) != 0;
    }
};

// The parameters of an authentication challenge (WWW-Authenticate: Bearer
// realm="api", error="…"), which follow a scheme word as a credential would.
bool is_challenge_parameter(std::string_view s, std::size_t at, std::size_t end) {
    const std::size_t eq = s.substr(at, end - at).find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = s.substr(at, eq);
    for (std::string_view word : {"realm", "scope", "error", "error_description", "error_uri", "charset", "nonce",
                                  "opaque", "stale", "algorithm", "qop", "domain"})
        if (is_word(name, word)) return true;
    return false;
}

// The value beside a secret's name given as the value of "name": hidden as
// that name's own value would be.
std::size_t hide_named_value(std::string_view s, const Value& v, NameKind kind, std::vector<Span>& out, Carry& carry) {
    switch (kind) {
        case NameKind::credential: return hide_credential(s, v, out, carry);
        case NameKind::cookie:
        case NameKind::cookies: return hide_cookie_values(s, v, out);
        case NameKind::protocols: return hide_list_items(s, v, out);
        default: return hide_setting_value(s, v, false, out);
    }
}

// --- the word rules -----------------------------------------------------------------------------

// A name-like word of the line at [at, j), as the word rules read it, and
// what the line's scan keeps.
struct Word {
    std::string_view s;  // the line
    std::size_t at = 0;  // where the word starts as written
    // Where it starts as a name: a name right after an escape ("\npass=",
    // "\u0022pin\u0022:") is read without the escape's letters, unless the
    // whole word already names something (the "\token" of a Windows path).
    std::size_t i = 0;
    std::size_t j = 0;
    std::string_view word;  // the name, [i, j)
    NameKind kind = NameKind::none;
    bool in_netrc = false;
    const CommandWords& command;
    std::vector<Span>& out;
    Carry& carry;  // learns of a value that the lines after this one hold
    Named& named;
};

// A rule answers where the scan goes on (past what it hid), or nothing when
// it has nothing to do with this word: then the next rule is asked.
using Hide = std::optional<std::size_t> (*)(Word&);

// A password flag's value: its next argument, or attached after "=" (-p=value).
std::optional<std::size_t> hide_password_argument(Word& w) {
    if (w.j < w.s.size() && w.s[w.j] == '=')
        if (const auto v = value_after_name(w.s, w.j)) return hide_setting_value(w.s, *v, false, w.out);
    return std::max(w.j, hide_flag_value(w.s, w.j, false, w.out));
}

// The mysql family's password attached to its -p: "-pvalue", "-p'value'",
// also one that starts with a sign ("-p!value"); a bare -p asks for it.
std::optional<std::size_t> hide_attached_password(Word& w) {
    const std::string_view s = w.s;
    if (w.j - w.i == 2) {
        if (const auto q = quote_at(s, w.j)) {
            const std::size_t end = closing_quote(s, w.j + q->length, *q);
            w.out.push_back({w.j + q->length, end});
            return end;
        }
        // None where the argument ends at once: a space, the line's end, a
        // list's or a call's next item or its end, an escape.
        if (w.j == s.size() || is_space(s[w.j]) || std::string_view(",;)]}\\").contains(s[w.j])) return std::nullopt;
        const std::size_t end = run_end(s, w.j, "\"'");
        w.out.push_back({w.j, end});
        return end;
    }
    const std::size_t end = run_end(s, w.i + 2, "\"'");
    w.out.push_back({w.i + 2, end});
    return end;
}

// A secret's name given as the value of "name" ({"name": "DB_PASSWORD",
// "value": "…"}, HAR headers, Spring's Property: … then Value: …) lends the
// value beside it its kind.
std::optional<std::size_t> lend_named_kind(Word& w) {
    const auto v = value_after_name(w.s, w.j);
    if (!v) return std::nullopt;
    const std::size_t end = v->quoted ? v->end : run_end(w.s, v->begin, "\"',;}&\\");
    const NameKind given = name_kind(w.s.substr(v->begin, end - v->begin));
    w.named = given == NameKind::none || given == NameKind::count ? Named{} : Named{given, named_reach};
    return end;
}

std::optional<std::size_t> hide_lent_value(Word& w) {
    if (w.named.kind == NameKind::none) return std::nullopt;
    const auto v = value_after_name(w.s, w.j);
    if (!v) return std::nullopt;
    return hide_named_value(w.s, *v, std::exchange(w.named, Named{}).kind, w.out, w.carry);
}

std::optional<std::size_t> hide_authorization(Word& w) {
    const auto v = value_after_name(w.s, w.j, opens_tuple(w.s, w.i));
    if (!v) return std::nullopt;
    return hide_credential(w.s, *v, w.out, w.carry);
}

std::optional<std::size_t> hide_cookies(Word& w) {
    const auto v = value_after_name(w.s, w.j, opens_tuple(w.s, w.i));
    if (!v) return std::nullopt;
    if (!v->quoted && v->begin < w.s.size() && w.s[v->begin] == '{') return hide_dict_values(w.s, v->begin, w.out);
    return hide_cookie_values(w.s, *v, w.out);
}

std::optional<std::size_t> hide_protocols(Word& w) {
    const auto v = value_after_name(w.s, w.j, opens_tuple(w.s, w.i));
    if (!v) return std::nullopt;
    return hide_list_items(w.s, *v, w.out);
}

// A setting's value after ":", "=" or "=>", also on the lines after the name
// and in a YAML block; a tuple, a list or a call of values as such.
std::optional<std::size_t> hide_setting(Word& w) {
    const std::string_view s = w.s;
    const bool counts = w.kind == NameKind::count;
    // A flag's value follows it in an argument list too: ['--api-key', 'value'].
    const auto v = value_after_name(s, w.j, w.word.starts_with("--"));
    if (!v) return std::nullopt;
    if (!v->quoted && v->begin == s.size()) {
        w.carry.kind = counts ? Carry::Kind::count : Carry::Kind::value;
        return s.size();
    }
    if (!v->quoted && is_block_indicator(s, v->begin)) {
        w.carry = {Carry::Kind::block, indentation(s), {}};
        return s.size();
    }
    // A tuple or list of values (auth=('user', 'secret')), or a call that
    // makes a credential of them (auth=HTTPBasicAuth(...)).
    if (!v->quoted && !counts) {
        std::size_t open = v->begin;
        while (open < s.size() && is_name_char(s[open])) ++open;
        if (open == v->begin || names_auth(s.substr(v->begin, open - v->begin))) {
            if (open < s.size() && (s[open] == '(' || (open == v->begin && s[open] == '['))) {
                if (auto end = hide_quoted_items(s, open, w.out)) return *end;
            }
        } else if (open < s.size() && s[open] == '(') {
            // A value wrapped in a call (Rust's Some("…")): all it wraps.
            return hide_call_inside(s, open, w.out);
        }
    }
    if (!v->quoted && is_setting_after_colon(s, *v)) return v->begin;
    return hide_setting_value(s, *v, counts, w.out);
}

// A --flag's value as its next argument.
std::optional<std::size_t> hide_flag_argument(Word& w) {
    if (!w.word.starts_with("--")) return std::nullopt;
    return hide_flag_value(w.s, w.j, w.kind == NameKind::count, w.out);
}

// The next word: redis.conf's settings take their value so.
std::optional<std::size_t> hide_next_word(Word& w) { return hide_flag_value(w.s, w.j, false, w.out); }

// A call of a name whose last part is Auth: HTTPBasicAuth('user', 'secret').
std::optional<std::size_t> hide_auth_call(Word& w) {
    if (w.j >= w.s.size() || w.s[w.j] != '(' || !names_auth(w.word)) return std::nullopt;
    return hide_quoted_items(w.s, w.j, w.out).value_or(w.j);
}

std::optional<std::size_t> hide_netrc_password_word(Word& w) {
    if (!w.in_netrc) return std::nullopt;
    return hide_netrc_password(w.s, w.j, w.out);
}

// SQL's literal after PASSWORD (ALTER USER … WITH PASSWORD '…') or after
// IDENTIFIED BY, also IDENTIFIED WITH plugin BY.
std::optional<std::size_t> hide_sql_password(Word& w) {
    if (is_word(w.word, "by") && !follows_identified(w.s, w.i)) return std::nullopt;
    return hide_quoted_argument(w.s, w.j, w.out);
}

// A one-word name that ends in pass, where a value is set to it (SSHPASS=…).
std::optional<std::size_t> hide_set_value(Word& w) {
    const auto v = value_after_name(w.s, w.j);
    if (!v) return std::nullopt;
    if (!v->quoted && (v->begin == w.s.size() || is_block_indicator(w.s, v->begin))) return w.j;
    return hide_setting_value(w.s, *v, false, w.out);
}

std::optional<std::size_t> hide_user_password_word(Word& w) { return hide_user_password(w.s, w.j, w.out); }

// Setters that take a name and then its value as words: "setx API_KEY
// value", "aws configure set aws_secret_access_key value".
std::optional<std::size_t> hide_set_by_setter(Word& w) {
    const std::string_view s = w.s;
    if (is_word(w.word, "set") && !previous_word_is(s, w.i, "configure") && !previous_word_is(s, w.i, "config"))
        return std::nullopt;
    const auto name = next_argument(s, w.j);
    if (!name) return std::nullopt;
    std::size_t after = name->quoted ? name->end : run_end(s, name->begin, "\"'");
    const NameKind given = name_kind(s.substr(name->begin, after - name->begin));
    if (name->quoted)
        if (auto q = quote_at(s, after)) after += q->length;
    if (given != NameKind::secret && given != NameKind::set_only) return std::nullopt;
    return hide_flag_value(s, after, false, w.out);
}

// What an FTP client sends after PASS, as its trace shows it ("> PASS
// value"): the rest of the line, spaces and all.
std::optional<std::size_t> hide_ftp_password(Word& w) {
    const std::string_view s = w.s;
    std::size_t mark = w.at;
    while (mark > 0 && is_space(s[mark - 1])) --mark;
    if (mark == w.at || mark == 0 || s[mark - 1] != '>' || w.j >= s.size() || !is_space(s[w.j])) return std::nullopt;
    // The trace's mark starts the line.
    for (std::size_t k = mark - 1; k > 0; --k)
        if (!is_space(s[k - 1])) return std::nullopt;
    const std::size_t begin = skip_spaces(s, w.j, false);
    std::size_t end = s.size();
    while (end > begin && is_space(s[end - 1])) --end;
    w.out.push_back({begin, end});
    return s.size();
}

// A tailnet's auth key, by its start: the word is the key (with at least
// eight characters after its start, as an API key's shape).
std::optional<std::size_t> hide_auth_key(Word& w) {
    constexpr std::string_view start = "tskey-auth-";
    if (w.word.size() < start.size() + 8) return std::nullopt;
    w.out.push_back({w.i, w.j});
    return w.j;
}

// A bot's token as a path segment: /bot<id>:<token>/sendMessage.
std::optional<std::size_t> hide_bot_token(Word& w) {
    const std::string_view s = w.s;
    if (w.i == 0 || s[w.i - 1] != '/' || w.word.size() <= 3 || !is_number(w.word.substr(3)) || w.j >= s.size() ||
        s[w.j] != ':')
        return std::nullopt;
    std::size_t end = w.j + 1;
    while (end < s.size() && is_base64url(s[end])) ++end;
    if (end - (w.j + 1) < 30) return std::nullopt;
    w.out.push_back({w.j + 1, end});
    return end;
}

// A query's or a fragment's code= and sig=, a code= after ";" and a JSON
// "code"; not "exit code: 3".
std::optional<std::size_t> hide_code(Word& w) {
    const std::string_view s = w.s;
    if (follows_parameter_mark(s, w.i) && w.j < s.size() && s[w.j] == '=') {
        const std::size_t end = run_end(s, w.j + 1, "&#;\"'<>\\");
        w.out.push_back({w.j + 1, end});
        return end;
    }
    if (is_word(w.word, "code") && w.i > 0 && (s[w.i - 1] == '"' || s[w.i - 1] == '\'')) {
        if (auto v = value_after_name(s, w.j); v && v->quoted) {
            w.out.push_back({v->begin, v->end});
            return v->end;
        }
    }
    return std::nullopt;
}

// The credential after Bearer, Basic or Native. "Basic" is an ordinary word
// too ("plan: Basic tier"): away from an authorization name only a
// credential's shape follows it. A challenge names its parameters instead,
// and "Bearer token missing" is a word of a sentence, not a credential.
std::optional<std::size_t> hide_after_scheme(Word& w) {
    const std::string_view s = w.s;
    const std::size_t at = skip_spaces(s, w.j, true);
    if (at == w.j) return std::nullopt;
    const std::size_t end = run_end(s, at, "\"',;&\\");
    if (is_challenge_parameter(s, at, end)) return std::nullopt;
    const bool basic = is_word(w.word, "basic");
    if (!basic && is_lower_word(s.substr(at, end - at))) return std::nullopt;
    if (basic && !is_basic_credential(s.substr(at, end - at))) return std::nullopt;
    w.out.push_back({at, end});
    return end;
}

// Which words a rule is asked about: names of its kinds, or its words (in
// any letter case, or only as written), or the words that start with its
// word as written. A command's flag is a word as written that the line's
// command stands before.
struct Trigger {
    enum class By : std::uint8_t { kinds, words, words_as_written, start_as_written };
    By by = By::words;
    std::array<std::string_view, 3> words{};
    std::array<NameKind, 2> kinds{};
    Command command = Command::any;

    bool matches(const Word& w) const {
        // A flag is never read past an escape's letters.
        if (command != Command::any && (w.i != w.at || !w.command.holds(command))) return false;
        switch (by) {
            case By::kinds: return w.kind != NameKind::none && (w.kind == kinds[0] || w.kind == kinds[1]);
            case By::words:
            case By::words_as_written:
                for (std::string_view word : words) {
                    if (word.empty()) break;
                    if (by == By::words ? is_word(w.word, word) : w.word == word) return true;
                }
                return false;
            case By::start_as_written: return w.word.starts_with(words[0]);
        }
        return false;
    }
};

constexpr Trigger kinds(NameKind a, NameKind b = NameKind::none) { return {Trigger::By::kinds, {}, {a, b}}; }
constexpr Trigger words(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    return {Trigger::By::words, {a, b, c}};
}
constexpr Trigger as_written(std::string_view a, std::string_view b = {}) {
    return {Trigger::By::words_as_written, {a, b}};
}
constexpr Trigger starting(std::string_view start) { return {Trigger::By::start_as_written, {start}}; }
// A flag of a command, as written or with its value attached.
constexpr Trigger flag(Command command, std::string_view flag) {
    return {Trigger::By::words_as_written, {flag}, {}, command};
}
constexpr Trigger flag_start(Command command, std::string_view flag) {
    return {Trigger::By::start_as_written, {flag}, {}, command};
}

struct WordRule {
    Trigger on;
    Hide hide;
};

// What follows a name-like word that must not be shown, rule by rule: the
// first rule that takes the word answers.
constexpr WordRule word_rules[] = {
    // Password flags of the command the line holds.
    {flag(Command::login, "-p"), hide_password_argument},
    {flag_start(Command::mysql, "-p"), hide_attached_password},
    {flag(Command::sshpass, "-p"), hide_password_argument},
    {flag(Command::redis_cli, "-a"), hide_password_argument},
    // A secret's name lent to the "value" beside it.
    {words("name", "property"), lend_named_kind},
    {words("value"), hide_lent_value},
    // Names by what they hold.
    {kinds(NameKind::credential), hide_authorization},
    {kinds(NameKind::cookie, NameKind::cookies), hide_cookies},
    {kinds(NameKind::protocols), hide_protocols},
    {kinds(NameKind::secret, NameKind::count), hide_setting},
    {kinds(NameKind::secret, NameKind::count), hide_flag_argument},
    {words("requirepass", "masterauth"), hide_next_word},
    {kinds(NameKind::secret), hide_auth_call},
    {as_written("password"), hide_netrc_password_word},
    {words("password"), hide_sql_password},
    {kinds(NameKind::set_only), hide_set_value},
    // Words of command lines, SQL, paths, queries and headers.
    {as_written("-u", "--user"), hide_user_password_word},
    {words("setx", "set"), hide_set_by_setter},
    {words("by"), hide_sql_password},
    {as_written("PASS"), hide_ftp_password},
    {starting("tskey-auth-"), hide_auth_key},
    {starting("bot"), hide_bot_token},
    {words("code", "sig"), hide_code},
    {words("basic", "bearer", "native"), hide_after_scheme},
};

// The rules a word may meet, by its length and by whether it names
// something, made from the table: a line's every word asks only these.
struct RuleIndex {
    static constexpr std::size_t longest = 16;  // the last entry: words this long and longer
    std::array<std::uint32_t, longest + 1> by_length{};
    std::uint32_t by_kind = 0;
};

static_assert(std::size(word_rules) <= 32, "a bit for each rule");

constexpr RuleIndex index_rules() {
    RuleIndex index;
    for (std::size_t r = 0; r < std::size(word_rules); ++r) {
        const Trigger& on = word_rules[r].on;
        const std::uint32_t bit = 1u << r;
        if (on.by == Trigger::By::kinds) {
            index.by_kind |= bit;
        } else if (on.by == Trigger::By::start_as_written) {
            for (std::size_t length = on.words[0].size(); length <= RuleIndex::longest; ++length)
                index.by_length[length] |= bit;
        } else {
            for (std::size_t k = 0; k < on.words.size() && !on.words[k].empty(); ++k)
                index.by_length[on.words[k].size()] |= bit;
        }
    }
    return index;
}
constexpr RuleIndex rule_index = index_rules();

// A name-like word at [i, j): what follows it that must not be shown.
// Returns where scanning goes on (past what was hidden).
std::size_t hide_after_word(std::string_view s, std::size_t i, std::size_t j, bool in_netrc,
                            const CommandWords& command, std::vector<Span>& out, Carry& carry, Named& named) {
    Word w{s, i, i, j, s.substr(i, j - i), name_kind(s.substr(i, j - i)), in_netrc, command, out, carry, named};
    if (w.kind == NameKind::none) {
        w.i = name_start(s, i, j);
        w.word = s.substr(w.i, j - w.i);
        w.kind = name_kind(w.word);
    }
    std::uint32_t asked = rule_index.by_length[std::min(w.word.size(), RuleIndex::longest)];
    if (w.kind != NameKind::none) asked |= rule_index.by_kind;
    // In the table's order.
    for (; asked != 0; asked &= asked - 1) {
        const WordRule& rule = word_rules[std::countr_zero(asked)];
        if (!rule.on.matches(w)) continue;
        if (const auto after = rule.hide(w)) return *after;
    }
    return j;
}

// A URL's password, or its whole user part when it has no password (a token
// standing as the user); also in JSON with escaped slashes. An address that
// the cut of a long line ends inside, before any "@", may still hold a user
// part whose "@" was cut away: all of what is left of it is hidden.
void hide_url_credentials(std::string_view s, bool was_cut, std::vector<Span>& out) {
    for (std::string_view mark : {std::string_view("://"), std::string_view(":\\/\\/")}) {
        for (std::size_t at = s.find(mark); at != std::string_view::npos; at = s.find(mark, at + mark.size())) {
            const std::size_t start = at + mark.size();
            std::size_t end = start;
            while (end < s.size() && !is_space(s[end]) &&
                   std::string_view("/?#\"'<>\\").find(s[end]) == std::string_view::npos)
                ++end;
            const std::string_view authority = s.substr(start, end - start);
            const std::size_t user_end = authority.rfind('@');
            if (user_end == std::string_view::npos) {
                if (was_cut && end == s.size()) out.push_back({start, end});
                continue;
            }
            const std::size_t colon = authority.substr(0, user_end).find(':');
            out.push_back({colon == std::string_view::npos ? start : start + colon + 1, start + user_end});
        }
    }
}

void hide_handover_codes(std::string_view s, std::vector<Span>& out) {
    for (std::string_view path : {std::string_view("/api/auth/handover/"),
                                  std::string_view("\\/api\\/auth\\/handover\\/")}) {
        for (std::size_t at = s.find(path); at != std::string_view::npos; at = s.find(path, at + path.size())) {
            const std::size_t begin = at + path.size();
            out.push_back({begin, run_end(s, begin, "/?#\"'<>\\")});
        }
    }
}

// Hides in a line what a line before it left to it (`carry`, which this
// line passes on or clears). Answers where the line's own scan starts.
std::size_t take_carried(std::string_view s, Carry& carry, std::vector<Span>& out) {
    const Carry in = std::exchange(carry, Carry{});
    const std::size_t indent = indentation(s);
    const bool blank = indent == s.size();
    switch (in.kind) {
        case Carry::Kind::none:
        case Carry::Kind::netrc:  // read by the line's own scan
            return 0;
        case Carry::Kind::block:
        case Carry::Kind::continuation:
            // A block runs while its lines are indented past its name's line
            // (blank lines within it included); a folded header while its lines
            // start with a space.
            if (blank && in.kind == Carry::Kind::block) {
                carry = in;
                return s.size();
            }
            if (blank || indent <= in.indent) return 0;
            carry = in;
            out.push_back({indent, s.size()});
            return s.size();
        case Carry::Kind::value:
        case Carry::Kind::count:
        case Carry::Kind::credential:
            break;
    }
    if (blank) {
        carry = in;
        return s.size();
    }
    // An object, a list or a "name: value" line under the name holds names of its own.
    if (s[indent] == '{' || s[indent] == '[') return 0;
    Value v{indent, indent, false, false};
    if (auto q = quote_at(s, indent)) {
        v = Value{indent + q->length, closing_quote(s, indent + q->length, *q), true, false};
    } else {
        std::size_t word = indent;
        while (word < s.size() && is_name_char(s[word])) ++word;
        if (word < s.size() && s[word] == ':' && (word + 1 == s.size() || is_space(s[word + 1]))) return 0;
    }
    if (in.kind == Carry::Kind::credential) return hide_credential(s, v, out, carry);
    return hide_setting_value(s, v, in.kind == Carry::Kind::count, out);
}

// A line without its terminal escapes, so that a name, its separator and
// its value read as one however they are coloured; `at` maps each byte left
// to the line.
struct Unescaped {
    std::string text;
    std::vector<std::size_t> at;
};

// Nothing when the line holds no escape.
std::optional<Unescaped> without_escapes(std::string_view s) {
    std::optional<Unescaped> u;
    for (std::size_t k = 0; k < s.size();) {
        if (const std::size_t end = escape_end(s, k)) {
            if (!u) {
                u.emplace();
                u->text.reserve(s.size());
                u->at.reserve(s.size());
                u->text.assign(s.substr(0, k));
                for (std::size_t b = 0; b < k; ++b) u->at.push_back(b);
            }
            k = end;
            continue;
        }
        if (u) {
            u->text.push_back(s[k]);
            u->at.push_back(k);
        }
        ++k;
    }
    return u;
}

std::vector<Span> spans_by_form(std::string_view s, bool was_cut, Carry& carry) {
    std::vector<Span> spans;
    const bool netrc_goes_on = carry.kind == Carry::Kind::netrc;
    // A secret's name an earlier line gave, for a "value" on this one; a new
    // YAML list item is another object.
    Named named = std::exchange(carry.named, Named{});
    named.lines_after -= 1;
    if (const std::size_t first = indentation(s);
        first < s.size() && s[first] == '-' && (first + 1 == s.size() || is_space(s[first + 1])))
        named = Named{};
    const auto pass_on = [&] {
        if (!was_cut && named.kind != NameKind::none && named.lines_after > 0) carry.named = named;
    };
    const std::size_t from = take_carried(s, carry, spans);
    if (from >= s.size()) {
        pass_on();
        return spans;
    }
    hide_handover_codes(s, spans);
    hide_url_credentials(s, was_cut, spans);
    Carry found;
    const std::size_t netrc = netrc_entry(s, netrc_goes_on);
    CommandWords command;
    for (std::size_t i = from; i < s.size();) {
        if (!is_name_char(s[i])) {
            // The end of an object ends what a name in it lent.
            if (s[i] == '}') named = Named{};
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && is_name_char(s[j])) ++j;
        hide_key_shapes(s, i, j, spans);
        command.saw(s.substr(i, j - i));
        i = std::max(j, hide_after_word(s, i, j, netrc != std::string_view::npos && i >= netrc, command, spans, found,
                                        named));
    }
    if (found.kind == Carry::Kind::none && netrc != std::string_view::npos) found.kind = Carry::Kind::netrc;
    // What a cut line ended with is not what the next line goes on with.
    if (found.kind != Carry::Kind::none && !was_cut) carry = found;
    pass_on();
    return spans;
}

std::string hide_by_form(std::string_view line, bool was_cut, Carry& carry) {
    const auto unescaped = without_escapes(line);
    std::vector<Span> spans = spans_by_form(unescaped ? std::string_view(unescaped->text) : line, was_cut, carry);
    if (spans.empty()) return std::string(line);
    if (unescaped) {
        for (Span& s : spans)
            s = s.begin < s.end ? Span{unescaped->at[s.begin], unescaped->at[s.end - 1] + 1} : Span{};
    }
    return with_spans_hidden(line, joined(std::move(spans)));
}

// Where a line longer than the limit is cut: before a character and before
// the word the limit falls in, and before any hidden part the limit falls in.
std::size_t cut_point(std::string_view line, const std::vector<Span>& hidden) {
    if (line.size() <= longest_shown_line) return line.size();
    std::size_t cut = longest_shown_line;
    while (cut > 0 && is_continuation_byte(line[cut])) --cut;
    if (is_token_char(line[cut]))
        while (cut > 0 && is_token_char(line[cut - 1])) --cut;
    for (const Span& s : hidden)
        if (s.begin < cut && cut < s.end) cut = s.begin;
    return cut;
}

std::string redact_line(std::string_view line, std::vector<Span> hidden, const KnownValues& known,
                        std::vector<std::size_t>& scratch, Carry& carry) {
    // Only what can still be shown is searched: a value must start before the limit.
    known.find_in(line, longest_shown_line, scratch, hidden);
    hidden = joined(std::move(hidden));

    const std::size_t cut = cut_point(line, hidden);
    std::erase_if(hidden, [&](const Span& s) { return s.begin >= cut; });
    for (Span& s : hidden) s.end = std::min(s.end, cut);
    std::string out = hide_by_form(with_spans_hidden(line.substr(0, cut), hidden), cut < line.size(), carry);
    if (cut < line.size()) out += cut_note(line.size() - cut);
    return out;
}

}  // namespace

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    const KnownValues known(secrets);
    std::vector<std::size_t> scratch;
    Carry carry;
    auto pem = pem_spans(lines);
    std::string out;
    out.reserve(text.size());
    for (std::size_t l = 0; l < lines.size(); ++l) {
        if (l > 0) out += '\n';
        out += redact_line(lines[l], std::move(pem[l]), known, scratch, carry);
    }
    return out;
}

std::vector<std::string> custom_header_secrets(std::string_view headers) {
    std::vector<std::string> found;
    const std::string_view whole = platform::trim_white_space(headers);
    if (!whole.empty()) found.emplace_back(whole);
    for (std::size_t at = 0; at < headers.size();) {
        const std::size_t end = std::min(headers.find('\n', at), headers.size());
        const std::string_view line = headers.substr(at, end - at);
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view value = platform::trim_white_space(line.substr(colon + 1));
            if (!value.empty()) found.emplace_back(value);
        }
        at = end + 1;
    }
    return found;
}

}  // namespace qm::redaction
