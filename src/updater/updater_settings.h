#pragma once
// What one updater works with: where to look for the release manifest, the key
// releases are signed with, the release target this build installs, and the
// limits of its requests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/https_client.h"
#include "platform/installer_type.h"
#include "updater/updater_error.h"

namespace qm::updater {

inline constexpr std::uint64_t max_installer_bytes = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t max_manifest_bytes = 1'048'576;     // a manifest is a few hundred bytes

struct UpdaterSettings {
    // Manifest addresses, tried in this order; may hold the placeholders
    // {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}.
    std::vector<std::string> endpoints;
    std::string pubkey;                   // base64 of the minisign public key file
    bool require_signed_version = false;  // the trusted comment must name the offered version
    std::string target;                   // the release entry this build installs ("windows-x86_64-nsis")
    std::string current_version;          // the running version ("0.3.20")
    std::string arch = "x86_64";
    std::string bundle_type = "unknown";  // the installer type word, see bundle_type_word

    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds idle_timeout{30'000};  // no overall limit: a download that keeps moving may take long
    std::uint64_t manifest_cap = max_manifest_bytes;
    std::uint64_t download_cap = max_installer_bytes;
    // Tests only: how the requests reach TLS stand-ins.
    net::TestTransport test_transport{};

    // Installing. No Windows installer runs here: the installer is written into
    // a fresh private folder in the temporary folder ($TMPDIR, else /tmp) and
    // `installer_launcher` (an absolute path) is started with its path.
    // Without a launcher nothing can run an installer, and installing fails
    // before anything is written or stopped.
    std::optional<std::filesystem::path> installer_launcher;
    // Runs once the installer is written, just before it is started.
    std::function<void()> before_exit;
};

// What start-up registers as the application's updater in an update-capable
// build; every update operation builds its own updater from it.
struct UpdaterRegistration {
    nlohmann::ordered_json plugin;  // the configuration's "updater" entry
    std::string current_version;
    platform::InstallerType installer_type = platform::InstallerType::unknown;
    std::optional<std::filesystem::path> installer_launcher;
};

// The settings of the configuration's updater entry ("endpoints", "pubkey",
// "requireSignedVersion"; other keys are not the updater's concern) for one
// target and running version. A missing or mistyped entry: invalid_settings.
std::expected<UpdaterSettings, UpdaterError> settings_from_plugin(const nlohmann::ordered_json& entry,
                                                                  std::string target, std::string current_version,
                                                                  platform::InstallerType installer_type);

// "nsis", "msi", "deb", "rpm" or "appimage"; "unknown" for anything else.
std::string_view bundle_type_word(platform::InstallerType type);

// An endpoint with its placeholders replaced, in their plain and their
// percent-encoded spelling ("%7B%7Btarget%7D%7D").
std::string substitute_endpoint(std::string_view endpoint, const UpdaterSettings& settings);

}  // namespace qm::updater
