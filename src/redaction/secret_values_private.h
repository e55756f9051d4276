#pragma once
// What a setting's name holds (its kind) and how each kind's value is
// hidden; what a line leaves to the lines after it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redaction/scan_private.h"

namespace qm::redaction::detail {

// `count`: a plural (max_tokens, keys) that counts things when its value is a
// number (also with a unit).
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

// Whether an unquoted value is a YAML block indicator ("|", ">-", "|2+"...)
// with nothing after it but a comment.
bool is_block_indicator(std::string_view s, std::size_t at);

// An Authorization header's credential: everything after the scheme word
// (or the whole value when it is a single word); an unquoted value runs to
// the end of the line, since credentials such as Digest hold spaces. A
// header that ends after its name or its scheme word goes on in the next line.
std::size_t hide_credential(std::string_view s, Value v, std::vector<Span>& out, Carry& carry);

// A setting's value; an unquoted one up to a space or a delimiter. A value
// that starts with an authorization scheme ("auth": "Basic ...") keeps it.
// The words of a setting (enabled, disabled, true, false, on, off, none,
// null, in any case) are shown (otp: disabled says nothing), and so is the
// count a name that counts (max_tokens) stands for.
std::size_t hide_setting_value(std::string_view s, const Value& v, bool counts, std::vector<Span>& out);

// Whether a secret's name holds a password or a passphrase (also a
// secret), which a person chooses and may write as words, spaces and signs,
// rather than a key, a token or a session a program makes as one word.
bool names_a_password(std::string_view name);

// The unquoted value of a secret name that starts a file's line (YAML, INI,
// .env, a shell's assignment); `spaced`: a space follows its ":" or "=".
// Where it ends and whether it is kept follow the rule written at the top of
// log_redaction.h. Answers where the scan goes on: at the value's start when
// it is kept, so that its words are read as any other text.
std::size_t hide_file_value(std::string_view s, const Value& v, std::string_view name, bool counts, bool spaced,
                            std::vector<Span>& out);

// Each cookie's value ("name=value" pairs split by ";").
std::size_t hide_cookie_values(std::string_view s, const Value& v, std::vector<Span>& out);

// Each comma-separated item of the value (the tokens a WebSocket client
// offers as its protocols).
std::size_t hide_list_items(std::string_view s, const Value& v, std::vector<Span>& out);

// The values of a dictionary or JSON object of cookies ({'name': 'value', ...}),
// starting at its "{". Answers where it ends.
std::size_t hide_dict_values(std::string_view s, std::size_t at, std::vector<Span>& out);

// What a setting's name holds, by its last part or its end. Read once for
// every word of a line, so without taking memory.
NameKind name_kind(std::string_view name);

// The value a command-line flag ("--password value") takes as its next argument.
std::size_t hide_flag_value(std::string_view s, std::size_t j, bool counts, std::vector<Span>& out);

// Whether the name's last part is "auth" (HTTPBasicAuth, requests.auth, auth).
bool names_auth(std::string_view name);

// Whether an unquoted value after "name:" is itself a setting
// ("auth: method=oidc"): it names how, not the secret, and the scan reads
// it as a setting of its own.
bool is_setting_after_colon(std::string_view s, const Value& v);

// The value beside a secret's name given as the value of "name": hidden as
// that name's own value would be.
std::size_t hide_named_value(std::string_view s, const Value& v, NameKind kind, std::vector<Span>& out, Carry& carry);

}  // namespace qm::redaction::detail
