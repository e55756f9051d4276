/*
 * Turns the configuration's updater entry into UpdaterSettings and fills the placeholders of
 * endpoint addresses. settings_from_plugin checks only the shape of the entry; whether the key,
 * the addresses and the version are usable is left to Updater::build. The bundle type word it
 * stores is later one of the values substitute_endpoint inserts.
 */
#include "updater/updater_settings.h"

namespace qm::updater {
namespace {

UpdaterError invalid(std::string detail) { return UpdaterError{UpdaterErrorKind::invalid_settings, std::move(detail)}; }

// The search resumes behind the inserted text, so a `to` that contains `from` cannot loop forever.
// `from` must not be empty, since an empty text is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::expected<UpdaterSettings, UpdaterError> settings_from_plugin(const nlohmann::ordered_json& entry,
                                                                  std::string target, std::string current_version,
                                                                  platform::InstallerType installer_type) {
    if (!entry.is_object()) return std::unexpected(invalid("the updater entry is not an object"));
    UpdaterSettings settings;
    const auto endpoints = entry.find("endpoints");
    // An empty list passes here and is refused by Updater::build.
    if (endpoints == entry.end() || !endpoints->is_array())
        return std::unexpected(invalid("the updater entry has no endpoint list"));
    for (const auto& endpoint : *endpoints) {
        if (!endpoint.is_string()) return std::unexpected(invalid("an endpoint is not a text"));
        settings.endpoints.push_back(endpoint.get<std::string>());
    }
    const auto pubkey = entry.find("pubkey");
    if (pubkey == entry.end() || !pubkey->is_string())
        return std::unexpected(invalid("the updater entry has no public key"));
    settings.pubkey = pubkey->get<std::string>();
    // The key is optional and its absence leaves the default, false. A value of another type, such
    // as the text "true", is an error, so a mistyped entry cannot quietly leave the version check
    // off.
    if (const auto required = entry.find("requireSignedVersion"); required != entry.end()) {
        if (!required->is_boolean()) return std::unexpected(invalid("requireSignedVersion is not a boolean"));
        settings.require_signed_version = required->get<bool>();
    }
    settings.target = std::move(target);
    settings.current_version = std::move(current_version);
    settings.bundle_type = std::string(bundle_type_word(installer_type));
    return settings;
}

std::string_view bundle_type_word(platform::InstallerType type) {
    switch (type) {
        case platform::InstallerType::nsis: return "nsis";
        case platform::InstallerType::msi: return "msi";
        case platform::InstallerType::deb: return "deb";
        case platform::InstallerType::rpm: return "rpm";
        case platform::InstallerType::appimage: return "appimage";
        case platform::InstallerType::unpackaged:
        case platform::InstallerType::unknown: return "unknown";
    }
    return "unknown";
}

std::string substitute_endpoint(std::string_view endpoint, const UpdaterSettings& settings) {
    std::string url(endpoint);
    // The pairs refer to the strings in `settings` and copy none of them.
    const std::pair<std::string_view, const std::string&> values[] = {
        {"current_version", settings.current_version},
        {"target", settings.target},
        {"arch", settings.arch},
        {"bundle_type", settings.bundle_type},
    };
    // Values go in as they are, without percent-encoding. With target "windows-x86_64-nsis" and
    // arch "x86_64", "/{{target}}/%7B%7Barch%7D%7D" becomes "/windows-x86_64-nsis/x86_64". Unknown
    // names and mixed spellings such as "%7B%7b" stay untouched.
    for (const auto& [name, value] : values) {
        replace_all(url, "{{" + std::string(name) + "}}", value);
        replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
        replace_all(url, "%7b%7b" + std::string(name) + "%7d%7d", value);
    }
    return url;
}

}  // namespace qm::updater
