#pragma once
// Where the application keeps its gray credentials: the folder
// desktop-rollout of its local data folder, and the user's protection key
// that their blobs are sealed under.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "gray_update/machine/machine_identity.h"
#include "platform/data_protection.h"

namespace qm::gray_update {

// <local data>/<app folder>/desktop-rollout/<name>, or credential_error_text
// when the local data folder cannot be found.
std::expected<std::filesystem::path, std::string> rollout_file_path(const framework::App& app, std::string_view name);

// The paths of machine-seed and machine-token.
std::expected<MachineSecretPaths, std::string> machine_secret_paths(const framework::App& app);

// The protection of this user's credential files (the user's key file,
// outside the folders it protects).
std::expected<platform::DataProtection, std::string> credential_protection();

// compute_machine_code for the application's files.
std::expected<std::string, std::string> compute_machine_code(const framework::App& app);

}  // namespace qm::gray_update
