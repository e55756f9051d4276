#pragma once
// A WHATWG URL parser for the subset of inputs this program handles.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::net {

struct Url {
    std::string scheme;                   // lower case, without the ':'
    std::string username;                 // as serialised (percent-encoded)
    std::string password;                 // as serialised (percent-encoded)
    std::optional<std::string> host;      // serialised host ("127.0.0.1", "[::1]", "example.com"); absent when the URL has none
    std::optional<std::uint16_t> port;    // absent when not given or equal to the scheme's default
    std::string path;                     // serialised path ("/a/b"), or the opaque path ("blank" for about:blank)
    bool opaque_path = false;
    std::optional<std::string> query;     // without the '?'; absent and empty differ
    std::optional<std::string> fragment;  // without the '#'; absent and empty differ

    // Parses an absolute URL. The error text is for diagnostics only.
    static std::expected<Url, std::string> parse(std::string_view input);
    // Parses input against a base URL.
    static std::expected<Url, std::string> parse(std::string_view input, const Url& base);

    std::string href() const;    // the serialised URL
    std::string origin() const;  // "scheme://host[:port]" for http, https, ws, wss and ftp; a blob URL's inner
                                 // http(s) origin; "null" otherwise (file and the other schemes)
    bool is_special() const;
    std::uint16_t port_or_default() const;  // 0 when the scheme has no default port
};

}  // namespace qm::net
