#pragma once
// The fixed description the application is started with. Built once at start
// (see main/configuration), read back by every room through App::config().

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::framework {

struct PackageInfo {
    std::string name;          // product name
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string version_text;  // "0.3.20"
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppConfig {
    std::string product_name;      // "Quillmar"
    std::string main_binary_name;  // "quillmar"
    std::string version;           // "0.3.20"
    std::string identifier;        // "com.pelda.quillmar" or the development identifier
    // The application's own folder below each base folder (configuration, data,
    // local data), e.g. "com.pelda.quillmar/desktop-home"; empty: the identifier.
    std::string app_folder;
    std::string security_policy;   // applied to every HTML document of the app origin
    std::vector<std::string> asset_scope_allow;  // carried for completeness; grants nothing
    nlohmann::ordered_json plugins;              // {"updater": {...}}
    PackageInfo package;
};

}  // namespace qm::framework
