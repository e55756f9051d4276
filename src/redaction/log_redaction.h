#pragma once
// Hiding secrets in the end of the backend's log before the diagnostics
// report shows it. The log is written by the backend from what its clients
// send, so every byte of it is outside input: it is scanned once, left to
// right, with nothing that backtracks. A line longer than what a report needs
// is cut, and past the cut only a known value that starts before it is
// followed, through the escapes in it, so the time spent stays in proportion
// to what is shown and the escapes read.
//
// Where each part lives, highest first: a part includes only the parts
// below it (all but this header and the texts are the room's own, *_private.h):
//   log_redaction.cpp  line by line: the known values, the cut of a long line, then the forms
//   known_values       the values this program holds, found however a line writes them
//   pem_blocks         private-key blocks, which span lines
//   secret_forms       hiding by form within a line: key and token shapes, a URL's
//                      credentials, and the line's scan
//   word_rules         which name-like word hides what follows it, rule by rule
//   secret_values      the kinds of secret names, how each kind's value is hidden,
//                      and what a line leaves to the next
//   scan               what the parts share to read a line: characters, spans, escapes,
//                      quotes and a value after its name
//   redaction_texts.h  what stands for a hidden part and for the end of a cut line

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>
#include "redaction/redaction_texts.h"

namespace qm::redaction {

// A longer line is cut to this many bytes (less, to end on a whole word).
inline constexpr std::size_t longest_shown_line = 2048;

// The text, line by line (lines end with "\n"), with:
// - every one of `secrets` (values this program holds, but one too short
//   to tell from an ordinary word) hidden wherever it stands, also
//   JSON-escaped, percent- or form-encoded, with escaped slashes ("\/"), in
//   any letter case and with terminal escapes inside it (also when they
//   stretch one that starts before the cut far past it);
// - a line longer than longest_shown_line cut before a character and before
//   a word, followed by "…[已截去 N 字节]" (N: the bytes left out);
// - hidden by form: launch tickets, handover codes (in a handover path, a
//   JSON "code" and a code= after "?", "&" or ";"), API-key shapes (sk-,
//   pk-, rk-, ak-), JWTs (eyJ….eyJ….…) wherever they stand, the credential
//   of an Authorization header (the scheme word stays; also under any name
//   ending in "authorization", and up to its "]" in a Go header map) and
//   after Bearer, Basic or Native (a challenge's parameters, realm="…",
//   stay), cookie values (any name ending in "cookie", and
//   parsed "cookies" dictionaries), the tokens of Sec-WebSocket-Protocol, a
//   URL's password (or its user when it has no password, or all of what the
//   cut left of it), the value of any setting whose name's last part (split
//   at "_", "-", "." and where the letter case changes) is key, token,
//   secret, password, credential(s), ticket, session, signature, pass,
//   passwd, pwd, auth, otp, pin or jwt, or ends in sessionid, or is
//   csrf…token, or that ends in a compound such as apikey, accesstoken,
//   pairingCode, passphrase, code_verifier, password or passwd (PGPASSWORD;
//   not sudoers' NOPASSWD), key-data (kubeconfig), requirepass or
//   masterauth (redis, also with the value as the next word), or secret_id
//   (Vault's), but what the rule above keeps (a value after ":", the wide
//   colon "：" of East Asian input, "=", or "=>" as Ruby, Perl and PHP pair
//   it, also after a print_r "[name]"; a value a call wraps, such as Rust's
//   Some("…"), to its closing bracket; quoted values in full, also in JSON
//   inside a JSON string, with "\u0022" or "%22" quotes, as tuples, lists
//   of pairs and dictionary items, after a percent-encoded ":" or "=", as a
//   --flag's next argument, on the line after a name that ends its line,
//   and in the indented lines of a YAML block scalar; in a URL's query, the
//   value up to its "&", a space or the line's end, whatever it holds),
//   sig= in a query and code= in a fragment, and the body of PEM private-key
//   blocks and PGP private key blocks, even one whose beginning lies before
//   the text.
//   Where such a name starts a file's line, its value ends as the rule
//   above says ("password: off Hunter2" and "api_key: correct horse battery
//   staple" are hidden whole, "PGPASSWORD=… psql -h db" keeps its command).
//   Such a value written as a tuple, a list or a call of a name whose last
//   part is Auth (auth=('user', 'secret'), HTTPBasicAuth('user', 'secret'),
//   also standing alone) hides its quoted items, but the first of a tuple's
//   or call's two or more, the user of the pair. The password of "-u" or
//   "--user user:password" (not a uid:gid pair) and the word after
//   "password" in a netrc entry (also one written over lines) are hidden too,
//   and so is the value of a secret's name given as the value of "name" or
//   "Property": the "value" (or "Value") beside it in the same object or
//   list item, on its line or the two after it (Kubernetes env lists in JSON
//   and YAML, HAR headers, Spring's Property/Value), and the value a setter
//   takes after a secret's name ("setx API_KEY value", "aws configure set
//   aws_secret_access_key value", "npm config set //host/:_authToken value").
//   Also: SQL's password literals (WITH PASSWORD '…', PASSWORD = N'…' or
//   n'…', PostgreSQL's PASSWORD E'…', IDENTIFIED BY '…'; a doubled quote
//   inside is part of it, as in any string between bare single quotes),
//   webhook signing secrets (whsec_ and base64), the tokens of code
//   hosts and model hubs by their fixed shapes (ghp_ and 36 letters or
//   digits, github_pat_…, hf_ and 34 letters) and a tailnet's keys of every
//   kind (tskey-auth-…, tskey-api-…, tskey-client-…), the word after -p (or
//   after "-p=") in a login command, after sshpass' -p (also attached,
//   -pVALUE), after redis-cli's -a and after a key store's -storepass,
//   -keypass, -srcstorepass and -deststorepass (keytool),
//   an attached -pVALUE in the mysql family, also one that starts with a
//   sign (-p is a port elsewhere), what an FTP client's trace shows after
//   "> PASS", a one-word name that ends in pass when a value is set to it
//   (SSHPASS=…; not an audio filter's highpass or lowpass), a bot's token as
//   a path segment (/bot<id>:<token>/), and password followed by a digit or
//   by its confirmation. A value after "name:" that is itself a setting
//   ("auth: method=oidc") and a word of a sentence after Bearer ("Bearer
//   token missing") are no credential.
//   "Basic" away from an authorization name hides only base64 of
//   "user:password"; a header that ends after its scheme word goes on in
//   its indented lines.
// Terminal escapes (ESC [, parameter and intermediate bytes, a final byte;
// also written "\u001b[" or "%1B[") are read past by both: inside a value,
// between a name and its value and around either.
// Each hidden part becomes "[已隐去]".
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

// The values worth hiding in a profile's custom headers text: the text
// itself and the value of each "Name: value" line.
std::vector<std::string> custom_header_secrets(std::string_view headers);

}  // namespace qm::redaction
