/*
 * Joins a rollout folder with the fixed names of its two credential files and pairs those paths
 * with the user's protection key, so a caller only has to name the folder.
 */
#include "gray_update/machine/rollout_files.h"

#include "gray_update/machine/credential_files.h"

namespace qm::gray_update {

MachineSecretPaths machine_secret_paths(const std::filesystem::path& rollout_folder) {
    return MachineSecretPaths{rollout_folder / machine_seed_file_name, rollout_folder / machine_token_file_name};
}

std::expected<platform::DataProtection, std::string> credential_protection() {
    auto key_file = platform::DataProtection::default_key_file();
    // The cause is dropped here: callers see one fixed sentence, whatever kept the key file from
    // being found.
    if (!key_file) return std::unexpected(std::string(credential_error_text));
    return platform::DataProtection(std::move(*key_file));
}

std::expected<std::string, std::string> compute_machine_code(const std::filesystem::path& rollout_folder) {
    auto protection = credential_protection();
    if (!protection) return std::unexpected(protection.error());
    return compute_machine_code(machine_secret_paths(rollout_folder), *protection);
}

}  // namespace qm::gray_update
