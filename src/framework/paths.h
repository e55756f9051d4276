#pragma once
// Where the application's files live: the user's configuration, data and
// local-data folders (the XDG base folders, see platform/known_folders.h),
// each joined with AppConfig::app_folder (the identifier when that is empty);
// the user's Downloads folder; and the resource folder, the executable's
// folder unless the builder replaced it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/config.h"

namespace qm::framework {

// The folder of the running executable.
std::expected<std::filesystem::path, std::string> executable_dir();

class Paths {
public:
    Paths(AppConfig config, std::optional<std::filesystem::path> resource_dir_override)
        : config_(std::move(config)), resource_override_(std::move(resource_dir_override)) {}

    std::expected<std::filesystem::path, std::string> resource_dir() const;
    std::expected<std::filesystem::path, std::string> app_config_dir() const;
    std::expected<std::filesystem::path, std::string> app_data_dir() const;
    std::expected<std::filesystem::path, std::string> app_local_data_dir() const;
    std::expected<std::filesystem::path, std::string> download_dir() const;

private:
    std::filesystem::path folder_name() const;
    AppConfig config_;
    std::optional<std::filesystem::path> resource_override_;
};

}  // namespace qm::framework
