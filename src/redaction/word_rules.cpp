#include "redaction/word_rules_private.h"

#include <array>
#include <bit>
#include <optional>
#include <utility>

namespace qm::redaction::detail {

namespace {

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

// The quoted literal after the word that ends at `j` (SQL's PASSWORD '…'
// and IDENTIFIED BY '…'); `j` when none follows.
std::size_t hide_quoted_argument(std::string_view s, std::size_t j, std::vector<Span>& out) {
    const auto v = next_argument(s, j);
    if (!v || !v->quoted) return j;
    out.push_back({v->begin, v->end});
    return v->end;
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

}  // namespace

void CommandWords::saw(std::string_view word) {
    for (const CommandWord& c : command_words)
        if (c.by_start ? starts_with_folded(word, 0, c.word) : is_word(word, c.word))
            seen |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(c.command));
}

namespace {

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
    bool opens_line = false;  // a file's setting could start here
    const CommandWords& command;
    std::vector<Span>& out;
    Carry& carry;  // learns of a value that the lines after this one hold
    Named& named;
};

// A rule answers where the scan goes on (past what it hid), or nothing when
// it has nothing to do with this word: then the next rule is asked.
using Hide = std::optional<std::size_t> (*)(Word&);

// A password flag's value: its next argument (in an argument list, the
// next item), or attached after "=" (-p=value).
std::optional<std::size_t> hide_password_argument(Word& w) {
    if (w.j < w.s.size() && (w.s[w.j] == '=' || quote_at(w.s, w.j)))
        if (const auto v = value_after_name(w.s, w.j, true)) return hide_setting_value(w.s, *v, false, w.out);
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

// sshpass' password after its -p, apart ("-p value", "-p=value", an
// argument list's '-p', 'value') or attached ("-pvalue", "-p'value'").
std::optional<std::size_t> hide_sshpass_password(Word& w) {
    const std::string_view s = w.s;
    const auto q = quote_at(s, w.j);
    // The quote that closes a quoted '-p' is no value's.
    const bool quoted_flag =
        q && w.i >= q->length && s.substr(w.i - q->length, q->length) == s.substr(w.j, q->length);
    if (w.word.size() == 2 && (w.j == s.size() || is_space(s[w.j]) || s[w.j] == '=' || quoted_flag))
        return hide_password_argument(w);
    return hide_attached_password(w);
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

// A setting's value; where a name that opens a file's line is set by ":"
// or "=" to an unquoted value ("password: …", "token = …", "- secret: …",
// "API_KEY=…"), as that line's value.
std::size_t hide_value(Word& w, const Value& v, bool counts) {
    const std::size_t sep = skip_spaces(w.s, w.j, false);
    const bool file_value = w.opens_line && !v.quoted && !v.encoded && sep < w.s.size() &&
                            (w.s[sep] == ':' || (w.s[sep] == '=' && !w.s.substr(sep + 1).starts_with('>')));
    if (!file_value) return hide_setting_value(w.s, v, counts, w.out);
    return hide_file_value(w.s, v, w.word, counts, v.begin > sep + 1, w.out);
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
    // A plural's list of values (passwords: ['…', '…']): each item.
    if (!v->quoted && counts && v->begin < s.size() && s[v->begin] == '[') {
        if (auto end = hide_quoted_items(s, v->begin, w.out)) return *end;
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
    return hide_value(w, *v, counts);
}

// A --flag's value as its next argument.
std::optional<std::size_t> hide_flag_argument(Word& w) {
    if (!w.word.starts_with("--")) return std::nullopt;
    return hide_flag_value(w.s, w.j, w.kind == NameKind::count, w.out);
}

// The next word: redis.conf's settings and a key store's password flags
// (keytool -storepass value) take their value so.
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
    return hide_value(w, *v, false);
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

// A tailnet's key of any kind (auth, api, client...), by its start
// "tskey-<kind>-": the word is the key (with at least eight characters after
// its start, as an API key's shape).
std::optional<std::size_t> hide_tailnet_key(Word& w) {
    constexpr std::size_t kind_begin = std::string_view("tskey-").size();
    std::size_t kind_end = kind_begin;
    while (kind_end < w.word.size() && is_lower(w.word[kind_end])) ++kind_end;
    if (kind_end == kind_begin || kind_end >= w.word.size() || w.word[kind_end] != '-' ||
        w.word.size() < kind_end + 1 + 8)
        return std::nullopt;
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
    if (const auto end = query_value_end(s, w.j)) {
        w.out.push_back({w.j + 1, *end});
        return *end;
    }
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
    std::array<std::string_view, 4> words{};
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

constexpr Trigger as_written(std::string_view a, std::string_view b = {}, std::string_view c = {},
                             std::string_view d = {}) {
    return {Trigger::By::words_as_written, {a, b, c, d}};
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
    {flag_start(Command::sshpass, "-p"), hide_sshpass_password},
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
    {as_written("-storepass", "-keypass", "-srcstorepass", "-deststorepass"), hide_next_word},
    {words("setx", "set"), hide_set_by_setter},
    {words("by"), hide_sql_password},
    {as_written("PASS"), hide_ftp_password},
    {starting("tskey-"), hide_tailnet_key},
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

}  // namespace

std::size_t hide_after_word(std::string_view s, std::size_t i, std::size_t j, bool in_netrc, bool opens_line,
                            const CommandWords& command, std::vector<Span>& out, Carry& carry, Named& named) {
    Word w{s,        i,       i,   j,     s.substr(i, j - i), name_kind(s.substr(i, j - i)),
           in_netrc, opens_line, command, out, carry, named};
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

}  // namespace qm::redaction::detail
