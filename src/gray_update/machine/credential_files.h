#pragma once
// The gray channel's secrets on this computer: small files in the folder
// desktop-rollout of the local data folder, each holding one protected blob
// of a token text (platform::DataProtection, bound to this user's key), and
// machine.lock, which keeps two machine-identity operations apart, also
// across processes.
//
// Every failure is the one sentence credential_error_text; the system's own
// error is dropped. Links are never followed: a link or a folder where a
// credential file belongs is a failure, not a file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gray_update/machine/machine_texts.h"
#include "platform/data_protection.h"
#include "platform/files.h"

namespace qm::gray_update {

// The folder below the local data folder, and the names in it.
inline constexpr std::string_view rollout_folder_name = "desktop-rollout";
inline constexpr std::string_view enrollment_file_name = "enrollment";
inline constexpr std::string_view machine_seed_file_name = "machine-seed";
inline constexpr std::string_view machine_token_file_name = "machine-token";
inline constexpr std::string_view machine_lock_file_name = "machine.lock";

// A stored blob is at most this long; anything longer is refused unread.
inline constexpr std::size_t max_credential_bytes = 4096;

// Whether a plain file is at the path: no when it or its folder is missing;
// an error when the folder or the path is a link or not what it should be.
std::expected<bool, std::string> credential_file_exists(const std::filesystem::path& path);

// The stored token text: none when there is no file. A blob that does not
// open under `protection`, or whose text is not UTF-8 token text of 32 to 256
// characters, is an error, not the absence of a credential.
std::expected<std::optional<std::string>, std::string> read_credential_file(
    const std::filesystem::path& path, const platform::DataProtection& protection);

// Replaces the file in one step (its folder made 0700 when missing): a new
// temporary sibling ".<32 hex>.tmp", flushed, then renamed over the target.
// On failure the old file stays as it was and no temporary file is left.
std::expected<void, std::string> write_credential_file(const std::filesystem::path& path, std::string_view text,
                                                       const platform::DataProtection& protection);

// Removes the file; a missing file is a failure too.
std::expected<void, std::string> delete_credential_file(const std::filesystem::path& path);

// The lock on machine.lock beside the seed file, taken without waiting. Any
// other holder, in this process or another, makes it fail at once. Dropping
// the object releases the lock; the file stays.
class MachineLock {
public:
    MachineLock(MachineLock&&) = default;
    MachineLock& operator=(MachineLock&&) = default;

private:
    friend std::expected<MachineLock, std::string> lock_machine_credentials(const std::filesystem::path& seed_path);
    explicit MachineLock(platform::FileLock lock) : lock_(std::move(lock)) {}
    platform::FileLock lock_;
};

std::expected<MachineLock, std::string> lock_machine_credentials(const std::filesystem::path& seed_path);

}  // namespace qm::gray_update
