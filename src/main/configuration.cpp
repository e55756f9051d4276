/*
 * Assembles the framework's configuration from the build's constants; only the identifier varies
 * between calls. The application folder's name goes into both app_folder and the asset scope, and
 * the version text feeds both the configuration and the package information.
 */
#include "main/configuration.h"

#include <stdexcept>
#include <string>

#include "platform/known_folders.h"
#include "updater/semver.h"

namespace qm::main {

framework::AppConfig build_context_config(std::string_view identifier) {
    // Parsed first because the package needs the version as separate numbers as well as text:
    // "0.3.20" becomes major 0, minor 3, patch 20.
    const auto version = updater::Version::parse(app_version);
    if (!version) throw std::logic_error("the application version does not parse: " + version.error());

    const std::string folder(platform::app_folder_name);
    framework::AppConfig config;
    config.product_name = product_name;
    config.main_binary_name = main_binary_name;
    config.version = app_version;
    config.identifier = identifier;
    config.app_folder = folder;
    config.security_policy = security_policy;
    // Carried as configured; no file-serving protocol exists, so it grants nothing.
    config.asset_scope_allow = {"$CONFIG/" + folder, "$DATA/" + folder, "$LOCALDATA/" + folder};

    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    // The array order is the order of lookup, so the bucket comes before the release page.
    updater["endpoints"] = nlohmann::ordered_json::array({update_bucket_endpoint, update_release_endpoint});
    updater["pubkey"] = updater_pubkey;
    updater["requireSignedVersion"] = true;
    config.plugins = nlohmann::ordered_json::object();
    config.plugins["updater"] = std::move(updater);

    config.package.name = product_name;
    config.package.major = version->major;
    config.package.minor = version->minor;
    config.package.patch = version->patch;
    config.package.version_text = app_version;
    config.package.authors = "";
    config.package.description = "Quillmar standalone desktop development channel";
    config.package.package_name = "quillmar-desktop-dev";
    return config;
}

}  // namespace qm::main
