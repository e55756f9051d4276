#pragma once
// Where the model settings of the local backend live: model.env in the data
// folder once it has been saved there, else the env_file that a developer's
// backend.json names.

#include <filesystem>
#include <optional>

namespace qm::model_settings {

namespace fs = std::filesystem;

inline constexpr const char* model_env_file_name = "model.env";

// <data>/model.env when it is a regular file; otherwise the absolute
// env_file of <config>/backend.json when that is a regular file; otherwise none.
std::optional<fs::path> model_env_path(const fs::path& config_dir, const fs::path& data_dir);

}  // namespace qm::model_settings
