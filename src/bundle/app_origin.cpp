#include "bundle/app_origin.h"

#include <optional>

#include "bundle/content_type.h"
#include "bundle/security_policy.h"
#include "platform/text.h"

namespace qm::bundle {

using framework::AppResponse;
using framework::kAppHttpOrigin;
using framework::kAppOrigin;

namespace {

// The path part of `url` after one of the app origin's prefixes, or "" when the
// URL is not on the app origin. The prefix must end the URL or be followed by
// "/", so that "app://localhost.example/x" does not count.
std::string_view path_after_origin(std::string_view url) {
    for (std::string_view prefix : {kAppOrigin, kAppHttpOrigin}) {
        if (!url.starts_with(prefix)) continue;
        const std::string_view rest = url.substr(prefix.size());
        if (rest.empty() || rest.front() == '/') return rest;
    }
    return {};
}

// "/" followed by the components of `candidate`, split at "/" and "\", with
// empty components left out.
std::string key_of(std::string_view candidate) {
    std::string key;
    std::size_t start = 0;
    while (start <= candidate.size()) {
        const std::size_t end = candidate.find_first_of("/\\", start);
        const std::string_view part =
            candidate.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty()) {
            key += '/';
            key += part;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return key.empty() ? "/" : key;
}

bool is_app_origin(std::string_view origin) { return origin == kAppOrigin || origin == kAppHttpOrigin; }

// Where a request lands: `candidate` is the decoded path without its leading
// "/" ("index.html" for the root), `key` the entry that answers it and
// `content` that entry's bytes; no content when no key has an entry.
struct Resolution {
    std::string candidate;
    std::string key;
    std::optional<std::string> content;
};

Resolution resolve(const AssetBundle& bundle, std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    std::string_view raw = path_after_origin(url);
    if (raw.ends_with('/')) raw.remove_suffix(1);
    const std::string path = platform::to_valid_utf8(platform::percent_decode(raw));

    Resolution r;
    r.candidate = path.empty() ? "index.html" : path.substr(path.starts_with('/') ? 1 : 0);
    for (std::string key : {key_of(r.candidate), key_of(r.candidate + ".html"),
                            key_of(r.candidate + "/index.html"), key_of("index.html")}) {
        if ((r.content = bundle.get(key))) {
            r.key = std::move(key);
            break;
        }
    }
    return r;
}

}  // namespace

AppResponse answer_app_request(const AssetBundle& bundle, std::string_view security_policy,
                               std::string_view url, std::string_view requester_origin) {
    const std::string allow_origin(is_app_origin(requester_origin) ? requester_origin : kAppOrigin);
    Resolution found = resolve(bundle, url);

    AppResponse response;
    if (!found.content) {
        response.status = 500;
        response.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", allow_origin}};
        response.body = "asset not found: " + found.candidate;
        return response;
    }

    std::string content = std::move(*found.content);
    if (found.key.ends_with(".html")) {
        content = platform::to_valid_utf8(content);
        std::string policy = fill_security_policy(security_policy, content, bundle.script_hashes(found.key));
        response.headers.emplace_back("Content-Security-Policy", std::move(policy));
    }
    response.headers.emplace_back("Content-Type", std::string(content_type_for(content, found.candidate)));
    response.headers.emplace_back("Access-Control-Allow-Origin", allow_origin);
    response.body = std::move(content);
    return response;
}

}  // namespace qm::bundle
