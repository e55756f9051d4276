/*
 * Turns an address given as text into a bare origin or a refusal text. The scheme is judged last,
 * after normalising, so that a plain http address meets the local service's origin in comparable
 * form.
 */
#include "connector/home_origin.h"

#include "connector/connector_texts.h"
#include "net/server_url.h"
#include "net/url.h"
#include "platform/text.h"

namespace qm::connector {

std::expected<HomeOrigin, std::string> check_home_origin(std::string_view text,
                                                         const std::optional<std::string>& local_service_origin) {
    if (text.size() > 2048) return std::unexpected(std::string(home_address_too_long));
    const std::string_view trimmed = platform::trim_white_space(text);
    auto url = net::Url::parse(trimmed);
    if (!url) return std::unexpected(std::string(home_address_incomplete));
    // An empty path and a lone "/" both mean no path.
    const bool bare_path = url->path.empty() || (url->path == "/" && !url->opaque_path);
    if (!url->username.empty() || !url->password.empty() || url->query || url->fragment || !bare_path)
        return std::unexpected(std::string(home_address_not_bare));
    auto origin = net::normalize_server_url(url->href());
    if (!origin) return std::unexpected(std::string(home_address_invalid));
    if (url->scheme == "https") return HomeOrigin{*origin, false};
    const bool loopback_address = url->host && (*url->host == "127.0.0.1" || *url->host == "[::1]");
    if (loopback_address && local_service_origin && *local_service_origin == *origin) return HomeOrigin{*origin, true};
    return std::unexpected(std::string(plain_http_local_only));
}

}  // namespace qm::connector
