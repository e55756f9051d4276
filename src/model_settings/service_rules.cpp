/*
 * Judges a model service's address and key before they are saved or used. The strict address test
 * reads the raw text first and parses it second, and service origins are built only from addresses
 * that pass it. Reuse of a stored key rests on comparing those origins, while the loopback test
 * works on the text alone and decides whether an empty key is acceptable. Nothing here keeps
 * state, so the functions may be called in any order, except that a stored profile must be matched
 * by id and origin before its key is taken.
 */
#include "model_settings/service_rules.h"

#include <algorithm>

#include "platform/text.h"

namespace qm::model_settings {

namespace {

constexpr std::string_view scheme_mark = "://";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The part after the first "://" up to the first "/" or the end; none without "://".
std::optional<std::string_view> authority_of(std::string_view text) {
    const auto mark = text.find(scheme_mark);
    if (mark == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(mark + scheme_mark.size());
    return rest.substr(0, rest.find('/'));
}

bool percent_signs_escape_bytes(std::string_view text) {
    for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1))
        if (at + 2 >= text.size() || !is_hex_digit(text[at + 1]) || !is_hex_digit(text[at + 2])) return false;
    return true;
}

bool is_web_scheme(const net::Url& url) { return url.scheme == "http" || url.scheme == "https"; }

bool has_host(const net::Url& url) { return url.host && !url.host->empty(); }

}  // namespace

bool has_line_break_or_nul(std::string_view text) {
    // The length 3 is needed because the set begins with a NUL; built from the bare literal, the
    // view would be empty and match nothing.
    return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

bool has_foreign_line_end(std::string_view text) {
    std::string other(text);
    std::erase_if(other, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    return has_control_or_line_separator(other);
}

std::optional<net::Url> validate_model_base_url(std::string_view text) {
    // These tests need the raw text, because a parsed URL no longer shows how the address was
    // written, such as a port colon with no digits after it.
    const auto authority = authority_of(text);
    if (!authority || authority->empty() || authority->ends_with(':') ||
        authority->find_first_of("%@") != std::string_view::npos)
        return std::nullopt;
    if (platform::has_white_space(text) || platform::has_control_character(text) ||
        text.find('\\') != std::string_view::npos)
        return std::nullopt;
    if (!percent_signs_escape_bytes(text)) return std::nullopt;
    auto url = net::Url::parse(text);
    if (!url || !is_web_scheme(*url) || !has_host(*url) || !url->username.empty() || !url->password.empty() ||
        url->query || url->fragment)
        return std::nullopt;
    return std::move(*url);
}

std::optional<std::string> service_origin(std::string_view text) {
    auto url = validate_model_base_url(text);
    if (!url) return std::nullopt;
    return url->origin();
}

std::expected<net::Url, std::string> check_saved_base_url(std::string_view trimmed) {
    auto url = net::Url::parse(trimmed);
    if (!url) return std::unexpected(std::string(incomplete_url_text));
    if (!is_web_scheme(*url) || !has_host(*url) || !url->username.empty() || !url->password.empty() || url->query ||
        url->fragment)
        return std::unexpected(std::string(url_form_text));
    return std::move(*url);
}

bool find_profile_by_id(std::span<const Profile> stored, std::string_view id) {
    return std::any_of(stored.begin(), stored.end(), [&](const Profile& p) { return p.id == id; });
}

const Profile* stored_key_allowed(std::string_view id, std::string_view base_url, std::span<const Profile> stored) {
    const auto origin = service_origin(base_url);
    // Without this return, two unusable addresses would compare equal as empty optionals and a key
    // would match. The pointer returned below points into `stored` and lives only as long as that
    // storage.
    if (!origin) return nullptr;
    for (const Profile& profile : stored)
        if (profile.id == id && service_origin(profile.base_url) == origin) return &profile;
    return nullptr;
}

bool is_canonical_port(std::string_view port) {
    // At most five digits keeps stoul within range. "080" fails on its leading zero, and "65536"
    // passes the digit test but fails the final comparison.
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoul(std::string(port)) <= 65535;
}

bool is_loopback_service(std::string_view text) {
    if (platform::has_white_space(text) || text.find_first_of("#%?\\") != std::string_view::npos ||
        std::any_of(text.begin(), text.end(), platform::is_ascii_control))
        return false;
    const auto mark = text.find(scheme_mark);
    if (mark == std::string_view::npos) return false;
    const std::string scheme = platform::ascii_lowercase(text.substr(0, mark));
    if (scheme != "http" && scheme != "https") return false;
    const std::string_view authority = *authority_of(text);
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host != "127.0.0.1" && platform::ascii_lowercase(host) != "localhost") return false;
    return colon == std::string_view::npos || is_canonical_port(authority.substr(colon + 1));
}

// Compares neither id nor origin, so `stored` must already have passed stored_key_allowed.
// clear_key wins over a typed key, and a null `stored` simply leaves the key empty.
std::expected<std::string, std::string> check_service_key(std::string_view trimmed_base_url, std::string_view api_key,
                                                          bool clear_key, const Profile* stored) {
    std::string key;
    if (clear_key) {
        key.clear();
    } else if (is_blank(api_key)) {
        if (stored) key = stored->api_key;
    } else {
        key = api_key;
    }
    if (!is_blank(key) || is_loopback_service(trimmed_base_url)) return key;
    return std::unexpected(std::string(key_required_text));
}

}  // namespace qm::model_settings
