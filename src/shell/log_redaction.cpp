#include "shell/log_redaction.h"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/text.h"

namespace qm::shell {

namespace {

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

constexpr std::string_view escaped_quote = "\\\"";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// Characters of setting and header names.
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }
// Characters of a token, a key or an encoded value: a cut never splits a run of them.
bool is_token_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '+' || c == '/' || c == '%'; }
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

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

// One known value and its failure table, found in linear time whatever the text.
class KnownValue {
public:
    explicit KnownValue(std::string value) : value_(std::move(value)), fail_(value_.size(), 0) {
        for (std::size_t i = 1, k = 0; i < value_.size(); ++i) {
            while (k > 0 && value_[i] != value_[k]) k = fail_[k - 1];
            if (value_[i] == value_[k]) ++k;
            fail_[i] = k;
        }
    }
    std::size_t size() const { return value_.size(); }
    void find_in(std::string_view text, std::vector<Span>& out) const {
        for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
            while (k > 0 && text[i] != value_[k]) k = fail_[k - 1];
            if (text[i] == value_[k]) ++k;
            if (k == value_.size()) {
                out.push_back({i + 1 - k, i + 1});
                k = fail_[k - 1];
            }
        }
    }

private:
    std::string value_;
    std::vector<std::size_t> fail_;
};

std::string json_escaped(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

struct KnownValues {
    std::vector<KnownValue> values;
    std::size_t longest = 0;
};

KnownValues known_values(const std::vector<std::string>& secrets) {
    std::vector<std::string> values;
    for (const std::string& secret : secrets) {
        // A log line never holds a line break, so such a value cannot match as a whole.
        if (secret.size() < shortest_known_secret || secret.find('\n') != std::string::npos) continue;
        values.push_back(secret);
        if (std::string escaped = json_escaped(secret); escaped != secret) values.push_back(std::move(escaped));
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    KnownValues known;
    for (std::string& value : values) {
        known.longest = std::max(known.longest, value.size());
        known.values.emplace_back(std::move(value));
    }
    return known;
}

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
        if (line.substr(label, close - label).ends_with("PRIVATE KEY"))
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

struct Value {
    std::size_t begin = 0;
    std::size_t end = 0;  // for an unquoted value: == begin, the caller decides where it ends
    bool quoted = false;
};

// After a name ending at `at`: an optional closing quote of the name (", '
// or \"), spaces, ":" or "=", spaces, then the value: up to its closing
// quote (or the end of the line) when quoted.
std::optional<Value> value_after_name(std::string_view s, std::size_t at) {
    const std::size_t n = s.size();
    if (s.substr(at).starts_with(escaped_quote)) {
        at += 2;
    } else if (at < n && (s[at] == '"' || s[at] == '\'')) {
        ++at;
    }
    while (at < n && is_space(s[at])) ++at;
    if (at >= n || (s[at] != ':' && s[at] != '=')) return std::nullopt;
    ++at;
    while (at < n && is_space(s[at])) ++at;
    if (s.substr(at).starts_with(escaped_quote)) {
        const std::size_t close = s.find(escaped_quote, at + 2);
        return Value{at + 2, close == std::string_view::npos ? n : close, true};
    }
    if (at < n && s[at] == '"') {
        std::size_t k = at + 1;
        while (k < n && s[k] != '"') k += s[k] == '\\' ? 2 : 1;
        return Value{at + 1, std::min(k, n), true};
    }
    if (at < n && s[at] == '\'') {
        const std::size_t close = s.find('\'', at + 1);
        return Value{at + 1, close == std::string_view::npos ? n : close, true};
    }
    return Value{at, at, false};
}

std::size_t run_end(std::string_view s, std::size_t at, std::string_view stops) {
    while (at < s.size() && !is_space(s[at]) && stops.find(s[at]) == std::string_view::npos) ++at;
    return at;
}

// An Authorization header's credential: everything after the scheme word
// (or the whole value when it is a single word); an unquoted value runs to
// the end of the line, since credentials such as Digest hold spaces.
std::size_t hide_credential(std::string_view s, const Value& v, std::vector<Span>& out) {
    const std::size_t end = v.quoted ? v.end : s.size();
    std::size_t scheme = v.begin;
    while (scheme < end && is_alnum(s[scheme])) ++scheme;
    std::size_t after = scheme;
    while (after < end && is_space(s[after])) ++after;
    const bool has_scheme = scheme > v.begin && after > scheme;
    out.push_back({has_scheme ? after : v.begin, end});
    return end;
}

// Each cookie's value ("name=value" pairs split by ";").
std::size_t hide_cookie_values(std::string_view s, const Value& v, std::vector<Span>& out) {
    const std::size_t end = v.quoted ? v.end : s.size();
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

bool names_a_secret(std::string_view lower_name) {
    for (std::string_view word : {"key", "token", "secret", "password", "ticket"})
        if (lower_name.find(word) != std::string_view::npos) return true;
    return false;
}

// sk-, pk-, rk- and ak- keys and launch tickets (three letters, "_", 64
// hexadecimal digits) inside one word.
void hide_key_shapes(std::string_view s, std::size_t from, std::size_t to, std::vector<Span>& out) {
    for (std::size_t p = from; p < to; ++p) {
        const std::string_view rest = s.substr(p, to - p);
        const bool at_boundary = p == 0 || !(is_alnum(s[p - 1]) || s[p - 1] == '_');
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

// A name-like word at [i, j): what follows it that must not be shown.
// Returns where scanning goes on (past what was hidden).
std::size_t hide_after_word(std::string_view s, std::size_t i, std::size_t j, std::vector<Span>& out) {
    const std::string lower = platform::ascii_lowercase(s.substr(i, j - i));
    if (lower == "authorization" || lower == "proxy-authorization") {
        if (auto v = value_after_name(s, j)) return hide_credential(s, *v, out);
    } else if (lower == "cookie" || lower == "set-cookie") {
        if (auto v = value_after_name(s, j)) return hide_cookie_values(s, *v, out);
    } else if (lower == "code") {
        // A query's code= and a JSON "code"; not "exit code: 3".
        if (i > 0 && (s[i - 1] == '?' || s[i - 1] == '&') && j < s.size() && s[j] == '=') {
            const std::size_t end = run_end(s, j + 1, "&#\"'<>");
            out.push_back({j + 1, end});
            return end;
        }
        if (i > 0 && s[i - 1] == '"') {
            if (auto v = value_after_name(s, j); v && v->quoted) {
                out.push_back({v->begin, v->end});
                return v->end;
            }
        }
    } else if (lower == "bearer" || lower == "basic" || lower == "native") {
        std::size_t at = j;
        while (at < s.size() && is_space(s[at])) ++at;
        if (at > j) {
            const std::size_t end = run_end(s, at, "\"',;");
            out.push_back({at, end});
            return end;
        }
    } else if (names_a_secret(lower)) {
        if (auto v = value_after_name(s, j)) {
            const std::size_t end = v->quoted ? v->end : run_end(s, v->begin, "\"',;}&\\");
            out.push_back({v->begin, end});
            return end;
        }
    }
    return j;
}

// A URL's password, or its whole user part when it has no password (a token
// standing as the user).
void hide_url_credentials(std::string_view s, std::vector<Span>& out) {
    for (std::size_t mark = s.find("://"); mark != std::string_view::npos; mark = s.find("://", mark + 3)) {
        const std::size_t start = mark + 3;
        std::size_t end = start;
        while (end < s.size() && !is_space(s[end]) && std::string_view("/?#\"'<>\\").find(s[end]) == std::string_view::npos)
            ++end;
        const std::string_view authority = s.substr(start, end - start);
        const std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos) continue;
        const std::size_t colon = authority.substr(0, at).find(':');
        out.push_back({colon == std::string_view::npos ? start : start + colon + 1, start + at});
    }
}

void hide_handover_codes(std::string_view s, std::vector<Span>& out) {
    constexpr std::string_view path = "/api/auth/handover/";
    for (std::size_t at = s.find(path); at != std::string_view::npos; at = s.find(path, at + path.size())) {
        const std::size_t begin = at + path.size();
        out.push_back({begin, run_end(s, begin, "/?#\"'<>")});
    }
}

std::string hide_by_form(std::string_view s) {
    std::vector<Span> spans;
    hide_handover_codes(s, spans);
    hide_url_credentials(s, spans);
    for (std::size_t i = 0; i < s.size();) {
        if (!is_name_char(s[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && is_name_char(s[j])) ++j;
        hide_key_shapes(s, i, j, spans);
        i = std::max(j, hide_after_word(s, i, j, spans));
    }
    if (spans.empty()) return std::string(s);
    return with_spans_hidden(s, joined(std::move(spans)));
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

std::string redact_line(std::string_view line, std::vector<Span> hidden, const KnownValues& known) {
    // Only what can still be shown is searched: a value must start before the limit.
    const std::string_view searched = line.substr(0, longest_shown_line + known.longest);
    for (const KnownValue& value : known.values) value.find_in(searched, hidden);
    hidden = joined(std::move(hidden));

    const std::size_t cut = cut_point(line, hidden);
    std::erase_if(hidden, [&](const Span& s) { return s.begin >= cut; });
    for (Span& s : hidden) s.end = std::min(s.end, cut);
    std::string out = hide_by_form(with_spans_hidden(line.substr(0, cut), hidden));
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
    const KnownValues known = known_values(secrets);
    auto pem = pem_spans(lines);
    std::string out;
    out.reserve(text.size());
    for (std::size_t l = 0; l < lines.size(); ++l) {
        if (l > 0) out += '\n';
        out += redact_line(lines[l], std::move(pem[l]), known);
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

}  // namespace qm::shell
