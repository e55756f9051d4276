#pragma once
// What the gray channel asks of this copy: whether it takes part at all, its
// enrollment token (ready for requests) and the status the versions and
// enrollment pages show.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "gray_update/rollout_client.h"
#include "records/update_records.h"

namespace qm::gray_update {

// The one identifier under which the gray channel exists.
inline constexpr std::string_view gray_identifier = "com.pelda.quillmar";

// The public identifier, byte for byte, in the build packaged as the NSIS
// installer (the only build that registers UpdateGate).
bool is_gray_supported(const framework::App& app);

// The application's rollout folder, desktop-rollout of its local data folder,
// or credential_error_text when that cannot be found.
std::expected<std::filesystem::path, std::string> app_rollout_folder(const framework::App& app);

// <rollout folder>/<name>, or credential_error_text.
std::expected<std::filesystem::path, std::string> rollout_file_path(const framework::App& app, std::string_view name);

// The running version as the configuration writes it ("0.3.20").
const std::string& app_version(const framework::App& app);

// None on a copy that is not supported (no file is touched) or without an
// enrollment file; otherwise the token with a new client.
std::expected<std::optional<RolloutAccess>, std::string> read_enrollment_token(const framework::App& app);

// Supported, enrolled (the enrollment file exists; not read), the version and,
// when supported, the platform.
std::expected<records::GrayStatus, std::string> gray_status(const framework::App& app);

}  // namespace qm::gray_update
