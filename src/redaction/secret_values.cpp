#include "redaction/secret_values_private.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "platform/text.h"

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

// A count: a number, also with a decimal part, and a unit of up to three
// letters written after it (8k, 30s, 1.5GB, 512KiB, 75%).
bool is_count(std::string_view value) {
    std::size_t k = 0;
    while (k < value.size() && value[k] >= '0' && value[k] <= '9') ++k;
    if (k == 0) return false;
    if (k + 1 < value.size() && value[k] == '.' && value[k + 1] >= '0' && value[k + 1] <= '9')
        for (k += 1; k < value.size() && value[k] >= '0' && value[k] <= '9';) ++k;
    const std::string_view unit = value.substr(k);
    return unit == "%" || (unit.size() <= 3 && std::all_of(unit.begin(), unit.end(),
                                                           [](char c) { return is_upper(c) || is_lower(c); }));
}

// A value that says nothing secret: a word of a setting, or the count a
// name that counts (max_tokens) stands for.
bool is_shown_value(std::string_view value, bool counts) {
    return is_setting_word(value) || (counts && is_count(value));
}

// Where an unquoted value's run ends, away from a file's line.
constexpr std::string_view value_stops = "\"',;}&\\";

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
    std::size_t end = v.quoted ? v.end : run_end(s, v.begin, value_stops);
    if (v.encoded && !v.quoted) end = std::min(end, unquoted_end(s, v));
    std::size_t scheme = v.begin;
    while (scheme < end && is_alnum(s[scheme])) ++scheme;
    std::size_t begin = v.begin;
    if (is_auth_scheme(s.substr(v.begin, scheme - v.begin))) {
        const std::size_t after = skip_spaces(s, scheme, true);
        if (after > scheme) {
            begin = after;
            if (!v.quoted) end = run_end(s, after, value_stops);
        }
    }
    if (!is_shown_value(s.substr(begin, end - begin), counts)) out.push_back({begin, end});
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

// The first part of a setting name: up to its first "_", "-" or ".", or to
// where the letter case changes (sortKey: "sort").
std::string_view first_name_part(std::string_view name) {
    for (std::size_t k = 1; k < name.size(); ++k) {
        if (name[k] == '_' || name[k] == '-' || name[k] == '.' || (is_upper(name[k]) && is_lower(name[k - 1])))
            return name.substr(0, k);
    }
    return name;
}

// A database's keys (sort_key, primaryKey) name columns, not secrets.
bool names_a_column_key(std::string_view name, std::string_view last) {
    if (!is_word(last, "key")) return false;
    const std::string_view first = first_name_part(name);
    for (std::string_view word : {"sort", "order", "partition", "primary", "foreign", "group"})
        if (is_word(first, word)) return true;
    return false;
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
                                                 "keydata",     "requirepass",  "masterauth",   "secretid"};

// The end of a name without its separators, in lower case, as long as the
// longest compound.
class CompactEnd {
public:
    explicit CompactEnd(std::string_view name) {
        for (std::size_t k = name.size(); k > 0 && held_ < chars_.size(); --k)
            if (name[k - 1] != '_' && name[k - 1] != '-' && name[k - 1] != '.')
                chars_[chars_.size() - ++held_] = lower_ascii(name[k - 1]);
    }
    std::string_view view() const { return {chars_.data() + chars_.size() - held_, held_}; }

private:
    std::array<char, 20> chars_{};
    std::size_t held_ = 0;
};

// The ends of names whose value a person chooses (with a number after it:
// password2).
constexpr std::string_view password_ends[] = {"password", "passwd", "passphrase", "pwd",
                                              "pass",     "secret", "passwordconfirmation"};

// What the words of a value (split at spaces) are like.
struct Words {
    std::size_t count = 0;
    // Each a number or lower-case letters (and "_"), as the words of a
    // sentence or a setting are and a key or a token a program makes never is.
    bool plain = true;
    bool not_only_numbers = false;
    bool function_word = false;  // one is a short word a sentence is made with
};

// The short words of a sentence: prepositions, articles, auxiliaries and
// conjunctions. A passphrase of chosen words hardly holds one.
bool is_function_word(std::string_view word) {
    for (std::string_view w : {"a",    "an",   "the",  "at",    "by",    "for",   "in",   "on",   "of",
                               "to",   "from", "with", "after", "before", "until", "into", "over", "per",
                               "via",  "is",   "are",  "was",  "were",  "be",    "been",  "has",  "have",
                               "had",  "will", "not",  "no",   "and",   "or",    "but",   "if",   "when",
                               "then", "as",   "than", "so"})
        if (word == w) return true;
    return false;
}

Words words_of(std::string_view s, std::size_t begin, std::size_t end) {
    Words words;
    for (std::size_t at = begin; at < end;) {
        std::size_t word_end = at;
        while (word_end < end && !is_space(s[word_end])) ++word_end;
        const std::string_view word = s.substr(at, word_end - at);
        const bool letters = is_lower(word.front()) &&
                             std::all_of(word.begin(), word.end(), [](char c) { return is_lower(c) || c == '_'; });
        if (!letters && !is_number(word)) words.plain = false;
        words.not_only_numbers = words.not_only_numbers || letters;
        words.function_word = words.function_word || is_function_word(word);
        ++words.count;
        at = skip_spaces(s, word_end, false);
    }
    return words;
}

// Where the value of a file's setting that starts at `begin` ends: at the
// line's end or where a comment (" #", " ;") starts, its spaces left out.
std::size_t file_value_end(std::string_view s, std::size_t begin) {
    std::size_t end = begin;
    while (end < s.size() && !((s[end] == '#' || s[end] == ';') && end > begin && is_space(s[end - 1]))) ++end;
    while (end > begin && is_space(s[end - 1])) --end;
    return end;
}

// Whether what starts at `at` is read on its own after an assignment
// ("A=1 B=2", "PGPASSWORD=… psql -h db"): another name=value pair, a path
// ("./run", "/usr/bin/x"), or a word followed by an option ("psql -h").
bool starts_on_its_own(std::string_view s, std::size_t at) {
    std::size_t k = at;
    while (k < s.size() && is_name_char(s[k])) ++k;
    if (k > at && k < s.size() && s[k] == '=') return true;
    const std::string_view rest = s.substr(at);
    if (rest.starts_with("/") || rest.starts_with("./") || rest.starts_with("../") || rest.starts_with("~/"))
        return true;
    k = run_end(s, at, "");
    const std::size_t option = skip_spaces(s, k, false);
    return k > at && option > k && option + 1 < s.size() && s[option] == '-' &&
           (is_lower(s[option + 1]) || is_upper(s[option + 1]) || s[option + 1] == '-');
}

}  // namespace

NameKind name_kind(std::string_view name) {
    const auto ends_with = [&](std::string_view word) {
        return name.size() >= word.size() && starts_with_folded(name, name.size() - word.size(), word);
    };
    if (ends_with("authorization")) return NameKind::credential;
    if (ends_with("cookie")) return NameKind::cookie;
    if (ends_with("cookies")) return NameKind::cookies;
    const CompactEnd end(name);
    const std::string_view compact = end.view();
    if (compact == "secwebsocketprotocol") return NameKind::protocols;
    const std::string_view last = last_name_part(name);
    if (names_a_column_key(name, last)) return NameKind::none;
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

bool names_a_password(std::string_view name) {
    const CompactEnd end(name);
    std::string_view compact = end.view();
    while (!compact.empty() && compact.back() >= '0' && compact.back() <= '9') compact.remove_suffix(1);
    return std::any_of(std::begin(password_ends), std::end(password_ends),
                       [&](std::string_view word) { return compact.ends_with(word); });
}

std::size_t hide_file_value(std::string_view s, const Value& v, std::string_view name, bool counts, bool spaced,
                            std::vector<Span>& out) {
    const std::size_t word = run_end(s, v.begin, "");
    // A count is its number: what follows says something else.
    if (counts && is_count(s.substr(v.begin, word - v.begin))) return word;
    std::size_t end = file_value_end(s, v.begin);
    if (!spaced && word < end && starts_on_its_own(s, skip_spaces(s, word, false))) {
        // The assignment's one word; a "," or ";" after it parts it from the next.
        end = word;
        if (s[end - 1] == ',' || s[end - 1] == ';') --end;
    }
    // What it says is read by the line's scan as any other text.
    if (is_shown_value(s.substr(v.begin, end - v.begin), counts)) return v.begin;
    if (!names_a_password(name)) {
        const Words words = words_of(s, v.begin, end);
        if (is_word(last_name_part(name), "session")) {
            // A session's state is told in words of any kind (resumed after 3 s).
            if (words.plain && words.count >= 2) return v.begin;
            const std::size_t run = run_end(s, v.begin, value_stops);
            if (!is_shown_value(s.substr(v.begin, run - v.begin), counts))
                return hide_setting_value(s, v, counts, out);
        } else if (words.plain && words.not_only_numbers && words.function_word) {
            return v.begin;
        }
    }
    out.push_back({v.begin, end});
    return end;
}

std::size_t hide_flag_value(std::string_view s, std::size_t j, bool counts, std::vector<Span>& out) {
    const auto v = next_argument(s, j);
    if (!v || (!v->quoted && s[v->begin] == '-')) return j;
    return hide_setting_value(s, *v, counts, out);
}

bool names_auth(std::string_view name) { return is_word(last_name_part(name), "auth"); }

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

std::size_t hide_named_value(std::string_view s, const Value& v, NameKind kind, std::vector<Span>& out, Carry& carry) {
    switch (kind) {
        case NameKind::credential: return hide_credential(s, v, out, carry);
        case NameKind::cookie:
        case NameKind::cookies: return hide_cookie_values(s, v, out);
        case NameKind::protocols: return hide_list_items(s, v, out);
        default: return hide_setting_value(s, v, false, out);
    }
}

}  // namespace qm::redaction::detail
