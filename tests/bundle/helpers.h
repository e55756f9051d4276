#pragma once
// Shared pieces of the bundle tests: the fixture bundle, files, and a reader
// of policy headers.

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/app_origin.h"
#include "bundle/asset_bundle.h"

namespace qm::bundle_test {

// Packed at build time from tests/bundle/fixture by bundle-pack.
const bundle::AssetBundle& fixture_bundle();

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

inline std::string fixture_path(std::string_view rel) {
    return std::string(QM_SOURCE_DIR) + "/tests/bundle/fixture/" + std::string(rel);
}

// The application's configured policy text.
inline std::string configured_policy() { return read_file(fixture_path("security-policy.txt")); }

inline std::optional<std::string> header(const framework::AppResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return std::nullopt;
}

inline std::vector<std::string> header_names(const framework::AppResponse& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    return names;
}

// directive -> sources, as a browser would read the header.
using Policy = std::map<std::string, std::vector<std::string>>;
inline Policy parse_policy(std::string_view text) {
    Policy policy;
    std::istringstream in{std::string(text)};
    std::string part;
    while (std::getline(in, part, ';')) {
        std::istringstream words(part);
        std::string name, source;
        if (!(words >> name)) continue;
        auto& sources = policy[name];
        while (words >> source) sources.push_back(source);
    }
    return policy;
}

}  // namespace qm::bundle_test
