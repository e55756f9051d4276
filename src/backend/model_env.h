#pragma once
// Which file holds the model settings the local backend gets: model.env in
// the data folder once it has been saved there, else the env_file that a
// developer's backend.json names.

#include <filesystem>
#include <optional>

namespace qm::backend {

namespace fs = std::filesystem;

inline constexpr const char* model_env_file_name = "model.env";

// <data>/model.env when it is a regular file; otherwise the env_file of
// <config>/backend.json (read_backend_json) when it is absolute and a regular
// file; otherwise none.
std::optional<fs::path> model_env_path(const fs::path& config_dir, const fs::path& data_dir);

}  // namespace qm::backend
