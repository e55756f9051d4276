#include "redaction/secret_forms.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "platform/text.h"
#include "redaction/word_rules.h"

namespace qm::redaction::detail {

namespace {

// Scheme words after which "+" stands for the space of an encoded header.
bool is_auth_scheme(std::string_view word) {
    const std::string lower = platform::ascii_lowercase(word);
    for (std::string_view scheme : {"bearer", "basic", "token", "digest", "native", "apikey", "negotiate"})
        if (lower == scheme) return true;
    return false;
}

// The words that say how a secret is set up rather than what it is
// (otp: disabled, pin=true, api_key=None); any other word may be the secret.
bool is_setting_word(std::string_view value) {
    for (std::string_view word : {"enabled", "disabled", "true", "false", "on", "off", "none", "null"})
        if (is_word(value, word)) return true;
    return false;
}

}  // namespace

bool is_block_indicator(std::string_view s, std::size_t at) {
    if (at >= s.size() || (s[at] != '|' && s[at] != '>')) return false;
    ++at;
    const auto is_mark = [](char c) { return c == '-' || c == '+' || (c >= '1' && c <= '9'); };
    for (int k = 0; k < 2 && at < s.size() && is_mark(s[at]); ++k) ++at;
    const std::size_t after = skip_spaces(s, at, false);
    return after == s.size() || (after > at && s[after] == '#');
}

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
    const bool shown = is_setting_word(value) || (counts && is_number(value));
    if (!shown) out.push_back({begin, end});
    return end;
}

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

namespace {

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

}  // namespace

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

}  // namespace

std::size_t hide_flag_value(std::string_view s, std::size_t j, bool counts, std::vector<Span>& out) {
    const auto v = next_argument(s, j);
    if (!v || (!v->quoted && s[v->begin] == '-')) return j;
    return hide_setting_value(s, *v, counts, out);
}

bool names_auth(std::string_view name) { return is_word(last_name_part(name), "auth"); }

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

namespace {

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

}  // namespace

std::size_t hide_netrc_password(std::string_view s, std::size_t j, std::vector<Span>& out) {
    const auto v = next_argument(s, j);
    if (!v) return j;
    const std::size_t end = v->quoted ? v->end : run_end(s, v->begin, "");
    out.push_back({v->begin, end});
    return end;
}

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

bool is_setting_after_colon(std::string_view s, const Value& v) {
    std::size_t before = v.begin;
    while (before > 0 && is_space(s[before - 1])) --before;
    const std::string_view head = s.substr(0, before);
    if (before == v.begin || !(head.ends_with(':') || head.ends_with(wide_colon))) return false;
    std::size_t k = v.begin;
    if (k >= s.size() || !(is_upper(s[k]) || is_lower(s[k]))) return false;
    while (k < s.size() && (is_alnum(s[k]) || s[k] == '_')) ++k;
    return k + 1 < s.size() && s[k] == '=' && s[k + 1] != '=' && !is_space(s[k + 1]);
}

std::size_t hide_quoted_argument(std::string_view s, std::size_t j, std::vector<Span>& out) {
    const auto v = next_argument(s, j);
    if (!v || !v->quoted) return j;
    out.push_back({v->begin, v->end});
    return v->end;
}

std::size_t hide_named_value(std::string_view s, const Value& v, NameKind kind, std::vector<Span>& out, Carry& carry) {
    switch (kind) {
        case NameKind::credential: return hide_credential(s, v, out, carry);
        case NameKind::cookie:
        case NameKind::cookies: return hide_cookie_values(s, v, out);
        case NameKind::protocols: return hide_list_items(s, v, out);
        default: return hide_setting_value(s, v, false, out);
    }
}

namespace {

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

}  // namespace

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

}  // namespace qm::redaction::detail
