#pragma once
// The app origin: the application's own pages live at app://localhost/<path>
// and every response there comes from the application's AppSchemeHandler.
// The plain-http spelling http://app.localhost/ names the same origin in the
// address tests, but the GTK engine never loads it from the network.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/url.h"

namespace qm::framework {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "app://localhost";
// The host of the http spelling of the app origin, and that origin.
inline constexpr std::string_view kAppHttpAliasHost = "app.localhost";
inline constexpr std::string_view kAppHttpOrigin = "http://app.localhost";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct AppRequest {
    std::string url = {};            // the full request URL, "app://localhost/shell/index.html?x=1"
    std::string method = {};         // "GET", ...
    Headers headers = {};            // as the web view sent them (may be empty)
    std::string window_origin = {};  // origin of the requesting window's page, "" when unknown
};

struct AppResponse {
    int status = 200;
    Headers headers = {};  // in sending order; Content-Type belongs here
    std::string body = {};  // bytes
};

// Answers requests on the app origin. Called on the main thread.
using AppSchemeHandler = std::function<AppResponse(const AppRequest&)>;

// "app://localhost/" + page, for a page path such as "starting.html" or
// "shell/index.html?x=1" (a leading "/" is allowed).
std::string app_url(std::string_view page);

// The app scheme with host "localhost" (any port, path, query, user info).
bool is_app_scheme_url(const qm::net::Url& url);
// "http" with host "app.localhost".
bool is_app_http_alias_url(const qm::net::Url& url);
// The application's own pages: either form of the app origin (any port, path,
// query or user info), or exactly "about:blank". The app windows' navigation
// guard and every caller-window guard use this one test.
bool is_app_internal_url(const qm::net::Url& url);

}  // namespace qm::framework
