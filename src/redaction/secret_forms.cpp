#include "redaction/secret_forms_private.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "platform/text.h"
#include "redaction/secret_values_private.h"
#include "redaction/word_rules_private.h"

namespace qm::redaction::detail {

namespace {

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

// Where a webhook's signing secret ("whsec_" and base64) that starts at `p`
// ends; its base64 goes on past the word, through "+", "/" and "=". `p`
// when none starts there.
std::size_t webhook_secret_end(std::string_view s, std::size_t p) {
    constexpr std::string_view start = "whsec_";
    if (!s.substr(p).starts_with(start)) return p;
    std::size_t q = p + start.size();
    while (q < s.size() && (is_alnum(s[q]) || s[q] == '+' || s[q] == '/')) ++q;
    if (q - (p + start.size()) < 16) return p;
    while (q < s.size() && s[q] == '=') ++q;
    return q;
}

// sk-, pk-, rk- and ak- keys, launch tickets (three letters, "_", 64
// hexadecimal digits), JWTs, webhook signing secrets and the fixed token
// shapes inside one word.
void hide_key_shapes(std::string_view s, std::size_t from, std::size_t to, std::vector<Span>& out) {
    for (std::size_t p = from; p < to; ++p) {
        const std::string_view rest = s.substr(p, to - p);
        const bool at_boundary = p == 0 || !(is_alnum(s[p - 1]) || s[p - 1] == '_');
        if (at_boundary && s[p] == 'w') {
            if (const std::size_t end = webhook_secret_end(s, p); end > p) {
                out.push_back({p, end});
                p = std::min(end, to) - 1;
                continue;
            }
        }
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

// `escaped`: the line held terminal escapes, which a program's log writes
// and a file does not.
std::vector<Span> spans_by_form(std::string_view s, bool was_cut, bool escaped, Carry& carry) {
    std::vector<Span> spans;
    const bool netrc_goes_on = carry.kind == Carry::Kind::netrc;
    // A secret's name an earlier line gave, for a "value" on this one; a new
    // YAML list item is another object.
    Named named = std::exchange(carry.named, Named{});
    named.lines_after -= 1;
    const std::size_t first = indentation(s);
    const bool list_item = first < s.size() && s[first] == '-' && (first + 1 == s.size() || is_space(s[first + 1]));
    if (list_item) named = Named{};
    // Where a file's setting starts its line: after the indentation, a list
    // item's "- " and a shell's "export ".
    std::size_t setting_at = escaped     ? std::string_view::npos
                             : list_item ? skip_spaces(s, first + 1, false)
                                         : first;
    if (setting_at != std::string_view::npos && s.substr(setting_at).starts_with("export") &&
        skip_spaces(s, setting_at + 6, false) > setting_at + 6)
        setting_at = skip_spaces(s, setting_at + 6, false);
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
        i = std::max(j, hide_after_word(s, i, j, netrc != std::string_view::npos && i >= netrc, i == setting_at,
                                        command, spans, found, named));
    }
    if (found.kind == Carry::Kind::none && netrc != std::string_view::npos) found.kind = Carry::Kind::netrc;
    // What a cut line ended with is not what the next line goes on with.
    if (found.kind != Carry::Kind::none && !was_cut) carry = found;
    pass_on();
    return spans;
}

}  // namespace

std::string hide_by_form(std::string_view line, bool was_cut, Carry& carry) {
    const auto unescaped = without_escapes(line);
    std::vector<Span> spans =
        spans_by_form(unescaped ? std::string_view(unescaped->text) : line, was_cut, unescaped.has_value(), carry);
    if (spans.empty()) return std::string(line);
    if (unescaped) {
        for (Span& s : spans)
            s = s.begin < s.end ? Span{unescaped->at[s.begin], unescaped->at[s.end - 1] + 1} : Span{};
    }
    return with_spans_hidden(line, joined(std::move(spans)));
}

}  // namespace qm::redaction::detail
