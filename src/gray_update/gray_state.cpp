/*
 * Decides whether this copy takes part in the gray channel, where its files lie and whether it is
 * enrolled. read_enrollment_token and gray_status both test support first and then build the same
 * file path; the first opens the credential and adds a client, the second only looks for the file.
 */
#include "gray_update/gray_state.h"

#include "gray_update/machine/credential_files.h"
#include "gray_update/machine/rollout_files.h"
#include "stable_update/update_gate.h"

namespace qm::gray_update {

bool is_gray_supported(const framework::App& app) {
    // Both conditions must hold: an exactly equal identifier and a registered gate.
    return app.config().identifier == gray_identifier && app.try_state<stable_update::UpdateGate>() != nullptr;
}

std::expected<std::filesystem::path, std::string> app_rollout_folder(const framework::App& app) {
    auto local_data = app.path().app_local_data_dir();
    if (!local_data) return std::unexpected(std::string(credential_error_text));
    return *local_data / rollout_folder_name;
}

std::expected<std::filesystem::path, std::string> rollout_file_path(const framework::App& app, std::string_view name) {
    auto folder = app_rollout_folder(app);
    if (!folder) return std::unexpected(folder.error());
    return *folder / name;
}

const std::string& app_version(const framework::App& app) { return app.config().package.version_text; }

// Callers must keep three outcomes apart: an error sentence, an empty optional for no enrollment,
// and the token with its client.
std::expected<std::optional<RolloutAccess>, std::string> read_enrollment_token(const framework::App& app) {
    if (!is_gray_supported(app)) return std::optional<RolloutAccess>();
    auto path = rollout_file_path(app, enrollment_file_name);
    if (!path) return std::unexpected(path.error());
    auto protection = credential_protection();
    if (!protection) return std::unexpected(protection.error());
    auto token = read_credential_file(*path, *protection);
    if (!token) return std::unexpected(token.error());
    if (!*token) return std::optional<RolloutAccess>();
    auto client = build_rollout_client(app.https_test_transport());
    if (!client) return std::unexpected(client.error());
    return std::optional<RolloutAccess>(RolloutAccess{std::move(**token), std::move(*client)});
}

std::expected<records::GrayStatus, std::string> gray_status(const framework::App& app) {
    records::GrayStatus status;
    status.version = app_version(app);
    // Only the version is filled in here; supported, enrolled and platform keep the record's
    // defaults.
    if (!is_gray_supported(app)) return status;
    auto path = rollout_file_path(app, enrollment_file_name);
    if (!path) return std::unexpected(path.error());
    // The content is not opened, so a damaged file still counts as enrolled here, while
    // read_enrollment_token reports an error for it.
    auto enrolled = credential_file_exists(*path);
    if (!enrolled) return std::unexpected(enrolled.error());
    status.supported = true;
    status.enrolled = *enrolled;
    status.platform = std::string(gray_platform);
    return status;
}

}  // namespace qm::gray_update
