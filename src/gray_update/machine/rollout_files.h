#pragma once
// The gray credentials in a rollout folder (desktop-rollout of the local data
// folder, which the caller names), and the user's protection key that their
// blobs are sealed under.

#include <expected>
#include <filesystem>
#include <string>

#include "gray_update/machine/machine_identity.h"
#include "platform/data_protection.h"

namespace qm::gray_update {

// The paths of machine-seed and machine-token in the rollout folder.
MachineSecretPaths machine_secret_paths(const std::filesystem::path& rollout_folder);

// The protection of this user's credential files (the user's key file,
// outside the folders it protects).
std::expected<platform::DataProtection, std::string> credential_protection();

// compute_machine_code for the files of the rollout folder.
std::expected<std::string, std::string> compute_machine_code(const std::filesystem::path& rollout_folder);

}  // namespace qm::gray_update
