/*
 * Reduces a server address to its origin or refuses it, and recognises addresses on this computer.
 * One test compares raw text without parsing it, while another compares the fields of a Url that
 * has already been parsed. Plain http passes for loopback hosts only.
 */
#include "net/server_url.h"

#include "platform/text.h"

namespace qm::net {
namespace {

constexpr std::string_view kLoopbackPrefixes[] = {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"};

}  // namespace

std::optional<std::string> normalize_server_url(std::string_view text) {
    auto url = Url::parse(platform::trim_white_space(text));
    if (!url || !url->username.empty() || !url->password.empty() || !url->host) return std::nullopt;
    std::string host = *url->host;
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if (url->scheme != "https" && !(url->scheme == "http" && loopback)) return std::nullopt;
    std::string origin = url->scheme + "://" + host;
    if (url->port) origin += ":" + std::to_string(*url->port);
    return origin;
}

bool has_loopback_http_prefix(std::string_view text) {
    for (auto prefix : kLoopbackPrefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

bool is_local_backend_url(const Url& url, std::uint16_t port) {
    // A port left out because it is the scheme's default does not count.
    return url.scheme == "http" && url.host == "127.0.0.1" && url.port == port && url.username.empty() &&
           url.password.empty();
}

std::string local_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace qm::net
