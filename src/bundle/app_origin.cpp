#include "bundle/app_origin.h"

#include <optional>

#include "bundle/content_type.h"
#include "bundle/security_policy.h"

namespace qm::bundle {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
    const std::string path = to_valid_utf8(percent_decode(raw));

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

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string to_valid_utf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
    std::string out;
    out.reserve(bytes.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte, which rules out
        // overlong forms, surrogates and values past U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;
        }
        // Replace the longest prefix that could still have begun a character.
        std::size_t valid = 1;
        if (length != 0) {
            while (valid < length && i + valid < bytes.size()) {
                const unsigned char c = byte(i + valid);
                const bool in_range = valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xbf);
                if (!in_range) break;
                ++valid;
            }
        }
        if (length != 0 && valid == length)
            out.append(bytes.substr(i, length));
        else
            out += kReplacement;
        i += valid;
    }
    return out;
}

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
        content = to_valid_utf8(content);
        std::string policy = fill_security_policy(security_policy, content, bundle.script_hashes(found.key));
        response.headers.emplace_back("Content-Security-Policy", std::move(policy));
    }
    response.headers.emplace_back("Content-Type", std::string(content_type_for(content, found.candidate)));
    response.headers.emplace_back("Access-Control-Allow-Origin", allow_origin);
    response.body = std::move(content);
    return response;
}

}  // namespace qm::bundle
