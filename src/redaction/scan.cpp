/*
 * Reads log lines at the level of bytes, quotes and separators, and cuts hidden spans out of them.
 * The functions keep no state: they take a byte offset into the line and return a new one, or a
 * Value or Quote made of offsets. decoded_byte underlies escape_end, and quote_at hands
 * closing_quote the nesting depth it has to match. value_after_name and next_argument build on
 * these; when they return an unquoted Value its end equals its begin, and unquoted_end is one way
 * to settle it.
 */
#include "redaction/scan_private.h"

#include <algorithm>

#include "platform/text.h"
#include "redaction/redaction_texts.h"

namespace qm::redaction::detail {

std::vector<Span> joined(std::vector<Span> spans) {
    // An empty span left in would make with_spans_hidden write a mark where nothing is hidden.
    std::erase_if(spans, [](const Span& s) { return s.begin >= s.end; });
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Span> out;
    for (const Span& s : spans) {
        if (!out.empty() && s.begin <= out.back().end) {
            // The larger end wins because a span may lie within the one before: {0,10} and {2,5}
            // give {0,10}.
            out.back().end = std::max(out.back().end, s.end);
        } else {
            out.push_back(s);
        }
    }
    return out;
}

std::string with_spans_hidden(std::string_view text, const std::vector<Span>& spans) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const Span& s : spans) {
        // Relies on sorted spans that don't overlap; otherwise s.begin - at would wrap around.
        out.append(text.substr(at, s.begin - at));
        out.append(redacted);
        at = s.end;
    }
    out.append(text.substr(at));
    return out;
}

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

std::size_t escape_end(std::string_view s, std::size_t at) {
    const char c = s[at];
    std::size_t step = 1;
    // A raw ESC leaves step at 1; a written one has decoded_byte set it, so the next line lands
    // just after the ESC either way.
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

std::optional<Quote> quote_at(std::string_view s, std::size_t at) {
    const std::size_t n = s.size();
    std::size_t k = at;
    while (k < n && s[k] == '\\') ++k;
    const std::size_t backslashes = k - at;
    if (k < n && (s[k] == '"' || s[k] == '\'')) {
        // Each nesting level doubles the backslashes and adds one: 0, 1, 3, 7. Another count, such
        // as 2, is no quote of a known level.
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

std::size_t closing_quote(std::string_view s, std::size_t from, const Quote& q) {
    const std::size_t n = s.size();
    if (q.mark == 0) {
        // starts_with_folded lowers only the text, so the token has to be lowercase already.
        const std::string token = platform::ascii_lowercase(q.token);
        for (std::size_t at = from; at + token.size() <= n; ++at)
            if (starts_with_folded(s, at, token)) return at;
        return n;
    }
    // For a quote behind one backslash the period is 4: a run of 1 or 5 closes it (5 is an escaped
    // backslash, then the quote), while 3 is a quote nested deeper.
    const std::size_t period = 2 * (q.backslashes + 1);
    std::size_t run = 0;
    for (std::size_t at = from; at < n; ++at) {
        if (s[at] == '\\') {
            ++run;
            continue;
        }
        if (s[at] == q.mark && run % period == q.backslashes) {
            // SQL and YAML write a quote inside a single-quoted string twice ('it''s').
            if (q.mark == '\'' && q.backslashes == 0 && at + 1 < n && s[at + 1] == '\'') {
                ++at;
                run = 0;
                continue;
            }
            // Steps back over the quote's own backslashes; further ones before them stay in the
            // value.
            return at - q.backslashes;
        }
        run = 0;
    }
    return n;
}

// at may equal s.size() but not pass it, since substr throws beyond the end.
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

std::size_t string_prefix(std::string_view s, std::size_t at) {
    if (at + 1 >= s.size()) return 0;
    if (s[at] == 'b') return s[at + 1] == '\'' || s[at + 1] == '"' ? 1 : 0;
    const char c = lower_ascii(s[at]);
    return (c == 'n' || c == 'e') && s[at + 1] == '\'' ? 1 : 0;
}

std::optional<std::size_t> query_value_end(std::string_view s, std::size_t at) {
    if (at >= s.size() || s[at] != '=') return std::nullopt;
    std::size_t name = at;
    while (name > 0 && is_name_char(s[name - 1])) --name;
    // Needs a name of at least one character with "?" or "&" right before it. In "?token=ab&x=1"
    // the "=" is at 6 and the result is 9.
    if (name == at || name == 0 || (s[name - 1] != '?' && s[name - 1] != '&')) return std::nullopt;
    std::size_t end = at + 1;
    while (end < s.size() && s[end] != '&' && !is_space(s[end])) ++end;
    return end;
}

std::optional<Value> value_after_name(std::string_view s, std::size_t at, bool pair) {
    const std::size_t n = s.size();
    // Tried first, so that a quote in a query parameter is read as part of its value and does not
    // end it.
    if (const auto end = query_value_end(s, at)) return Value{at + 1, *end, true, false};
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
    // Tested before the single "=", which would leave the ">" at the start of the value.
    if (at + 1 < n && s[at] == '=' && s[at + 1] == '>') {
        // Ruby's, Perl's and PHP's pairs: "name" => value, :name=>value.
        at += 2;
    } else if (at < n && (s[at] == ':' || s[at] == '=' || by_comma)) {
        ++at;
    } else if (s.substr(at).starts_with(wide_colon)) {
        at += wide_colon.size();
    } else if (starts_with_folded(s, at, "%3a") || starts_with_folded(s, at, "%3d")) {
        at += 3;
        encoded = true;
    } else {
        return std::nullopt;
    }
    // After a plain separator a "+" is kept as the value's first byte.
    at = skip_spaces(s, at, encoded);
    const std::size_t prefix = string_prefix(s, at);
    // For "password = N'abc'" with at = 8, the prefix is at 11 and the quote at 12, so the value
    // is {13, 16}.
    if (auto q = quote_at(s, at + prefix)) {
        const std::size_t begin = at + prefix + q->length;
        return Value{begin, closing_quote(s, begin, *q), true, encoded};
    }
    if (by_comma) return std::nullopt;  // a tuple's value is always quoted
    return Value{at, at, false, encoded};
}

std::size_t run_end(std::string_view s, std::size_t at, std::string_view stops) {
    while (at < s.size() && !is_space(s[at])) {
        // Checked before the stops, and both bytes are taken together, so the slash cannot end the
        // run either.
        if (s[at] == '\\' && at + 1 < s.size() && s[at + 1] == '/') {
            at += 2;
            continue;
        }
        if (stops.find(s[at]) != std::string_view::npos) break;
        ++at;
    }
    return at;
}

std::size_t unquoted_end(std::string_view s, const Value& v) {
    if (v.quoted) return v.end;
    if (!v.encoded) return s.size();
    const std::size_t end = run_end(s, v.begin, "&\"'");
    // An encoded "&" also ends the value: "token%3Dab%26x" has its value at 8 and ends at 10.
    const std::size_t amp = s.substr(v.begin, end - v.begin).find("%26");
    return amp == std::string_view::npos ? end : v.begin + amp;
}

std::optional<Value> next_argument(std::string_view s, std::size_t j) {
    const std::size_t at = skip_spaces(s, j, false);
    // at == j means no space follows the word, so what comes next still belongs to it.
    if (at == j || at >= s.size()) return std::nullopt;
    const std::size_t prefix = string_prefix(s, at);
    if (auto q = quote_at(s, at + prefix)) {
        const std::size_t begin = at + prefix + q->length;
        return Value{begin, closing_quote(s, begin, *q), true, false};
    }
    return Value{at, at, false, false};
}

// Counts bytes, so a tab is 1, and a blank line gives its whole length.
std::size_t indentation(std::string_view s) {
    std::size_t k = 0;
    while (k < s.size() && is_space(s[k])) ++k;
    return k;
}

}  // namespace qm::redaction::detail
