/*
 * Resolves the application's folders by asking the platform for a base folder and, for
 * configuration, data and local data, appending one shared folder name. A base that cannot be
 * found comes back as the platform's own error text.
 */
#include "framework/paths.h"

#include "platform/known_folders.h"

namespace qm::framework {

namespace fs = std::filesystem;

namespace {

// The folder must be relative, since path's operator/ drops the base when the right side is
// absolute.
std::expected<fs::path, std::string> joined(std::expected<fs::path, std::string> base, const fs::path& folder) {
    if (!base) return std::unexpected(base.error());
    return *base / folder;
}

}  // namespace

std::expected<fs::path, std::string> executable_dir() { return qm::platform::resource_dir(); }

fs::path Paths::folder_name() const {
    return fs::path(config_.app_folder.empty() ? config_.identifier : config_.app_folder);
}

std::expected<fs::path, std::string> Paths::resource_dir() const {
    // Checked first, so a replaced folder is used without looking up the executable's folder.
    if (resource_override_) return *resource_override_;
    return executable_dir();
}

std::expected<fs::path, std::string> Paths::app_config_dir() const {
    return joined(qm::platform::config_dir(), folder_name());
}

std::expected<fs::path, std::string> Paths::app_data_dir() const {
    return joined(qm::platform::data_dir(), folder_name());
}

std::expected<fs::path, std::string> Paths::app_local_data_dir() const {
    return joined(qm::platform::local_data_dir(), folder_name());
}

std::expected<fs::path, std::string> Paths::download_dir() const { return qm::platform::downloads_dir(); }

}  // namespace qm::framework
