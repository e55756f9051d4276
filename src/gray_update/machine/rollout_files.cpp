#include "gray_update/machine/rollout_files.h"

#include "gray_update/machine/credential_files.h"

namespace qm::gray_update {

std::expected<std::filesystem::path, std::string> rollout_file_path(const framework::App& app, std::string_view name) {
    auto folder = app.path().app_local_data_dir();
    if (!folder) return std::unexpected(std::string(credential_error_text));
    return *folder / rollout_folder_name / name;
}

std::expected<MachineSecretPaths, std::string> machine_secret_paths(const framework::App& app) {
    auto seed = rollout_file_path(app, machine_seed_file_name);
    if (!seed) return std::unexpected(seed.error());
    auto token = rollout_file_path(app, machine_token_file_name);
    if (!token) return std::unexpected(token.error());
    return MachineSecretPaths{std::move(*seed), std::move(*token)};
}

std::expected<platform::DataProtection, std::string> credential_protection() {
    auto key_file = platform::DataProtection::default_key_file();
    if (!key_file) return std::unexpected(std::string(credential_error_text));
    return platform::DataProtection(std::move(*key_file));
}

std::expected<std::string, std::string> compute_machine_code(const framework::App& app) {
    auto paths = machine_secret_paths(app);
    if (!paths) return std::unexpected(paths.error());
    auto protection = credential_protection();
    if (!protection) return std::unexpected(protection.error());
    return compute_machine_code(*paths, *protection);
}

}  // namespace qm::gray_update
