#pragma once
// The answerer of the app origin: every request of an application window for
// app://localhost/... is answered from the embedded bundle by this function.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/asset_bundle.h"

namespace qm::bundle {

// The two forms of the app origin; pages are served at app://localhost/<key>.
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kAppHttpOrigin = "http://app.localhost";

struct AppResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in sending order
    std::string body;                                          // bytes
};

// Answers a request for `url` (the whole request URL). `security_policy` is the
// configured policy text, sent (with nonces and script hashes) on HTML answers.
// `requester_origin` is the origin of the window that asked; it is echoed in
// Access-Control-Allow-Origin only when it is one of the app origin's forms, so
// a page of another origin never gets leave to read bundle files.
AppResponse answer_app_request(const AssetBundle& bundle, std::string_view security_policy,
                               std::string_view url, std::string_view requester_origin = kAppOrigin);

// Percent-decodes `text`; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);
// `bytes` as valid UTF-8: each ill-formed sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace qm::bundle
