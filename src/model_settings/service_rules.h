#pragma once
// What a model service the window sends may look like, for saving and for
// listing its models: its address, its key, and when a stored key may be sent
// along. A stored key goes only to the service it was saved for: the same
// profile id at the same origin (scheme, host and port). An empty key is
// accepted only for a service on this computer's loopback address.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/model_env.h"
#include "model_settings/model_config.h"
#include "model_settings/model_settings_texts.h"
#include "net/url.h"

namespace qm::model_settings {

inline constexpr std::size_t max_base_url_bytes = 2048;
inline constexpr std::size_t max_api_key_bytes = 16384;
inline constexpr std::size_t max_model_name_bytes = 256;

// Whether text holds U+0000, a line feed or a carriage return.
bool has_line_break_or_nul(std::string_view text);

// The rule the readers of model.env hold every value to.
using backend::has_control_or_line_separator;

// Whether UTF-8 text holds U+2028, U+2029 or a control character other than
// tab, line feed and carriage return (which quoted values may span lines with).
bool has_foreign_line_end(std::string_view text);

// The strict address test: "://" with a non-empty authority that does not end
// with ":" and holds no "%" or "@"; no white space, control character or
// backslash anywhere; every "%" followed by two hexadecimal digits; an http
// or https URL with a host, no user name, password, query or fragment.
std::optional<net::Url> validate_model_base_url(std::string_view text);

// "scheme://host[:port]" of an address validate_model_base_url accepts; the
// port only when it is not the scheme's default.
std::optional<std::string> service_origin(std::string_view text);

// The address test of a save, on the trimmed address (after the line-break and
// length checks): it parses ("请填写完整的模型服务地址。"), and is http or https
// with a host and without user name, password, query or fragment (the
// scheme-and-account text).
std::expected<net::Url, std::string> check_saved_base_url(std::string_view trimmed);

bool find_profile_by_id(std::span<const Profile> stored, std::string_view id);

// The first stored profile with this id whose address has the same origin as
// base_url; none when base_url has no origin or no profile matches.
const Profile* stored_key_allowed(std::string_view id, std::string_view base_url, std::span<const Profile> stored);

// A decimal number from 1 to 65535, written exactly as it prints.
bool is_canonical_port(std::string_view port);

// http or https (any case) to 127.0.0.1 or localhost (any case) with an
// optional canonical port, judged on the text itself: no white space, control
// character, "#", "%", "?" or backslash anywhere.
bool is_loopback_service(std::string_view trimmed_base_url);

// The key to send or store: none with clear_key; the stored profile's key when
// api_key is blank; else api_key as sent. A blank result is accepted only for
// a loopback service.
std::expected<std::string, std::string> check_service_key(std::string_view trimmed_base_url, std::string_view api_key,
                                                          bool clear_key, const Profile* stored);

}  // namespace qm::model_settings
