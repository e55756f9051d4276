#pragma once
// Which server addresses the program accepts, and the tests that tell the
// local backend's loopback addresses apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace qm::net {

// The origin a server address stands for: "https://" with any host, or
// "http://" with localhost, 127.0.0.1 or [::1]; the host in lower case and
// ":port" only when the address names a port other than the scheme's
// default. Surrounding white space is ignored; path, query and fragment are
// dropped. None for anything else, and for an address with a user name or
// password. Callers supply their own message.
std::optional<std::string> normalize_server_url(std::string_view text);

// Whether text begins with "http://127.0.0.1:", "http://localhost:" or
// "http://[::1]:", compared byte for byte.
bool has_loopback_http_prefix(std::string_view text);

// Whether url is a page of the local backend on port: plain http on host
// 127.0.0.1 with that port written out, no user name and no password; any
// path.
bool is_local_backend_url(const Url& url, std::uint16_t port);

// "http://127.0.0.1:" and the port: the origin the local backend serves on.
std::string local_origin(std::uint16_t port);

}  // namespace qm::net
