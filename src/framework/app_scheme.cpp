/*
 * Builds page addresses on the app origin and recognises that origin in parsed URLs, comparing
 * scheme and host only.
 */
#include "framework/app_scheme.h"

namespace qm::framework {

std::string app_url(std::string_view page) {
    if (!page.empty() && page.front() == '/') page.remove_prefix(1);
    std::string out(kAppOrigin);
    out += '/';
    out += page;
    return out;
}

bool is_app_scheme_url(const qm::net::Url& url) { return url.scheme == kAppScheme && url.host == kAppHost; }

bool is_app_http_alias_url(const qm::net::Url& url) { return url.scheme == "http" && url.host == kAppHttpAliasHost; }

bool is_app_internal_url(const qm::net::Url& url) {
    return is_app_scheme_url(url) || is_app_http_alias_url(url) || url.href() == "about:blank";
}

}  // namespace qm::framework
