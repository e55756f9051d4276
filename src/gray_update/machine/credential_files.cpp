/*
 * Stores, reads, tests and deletes small protected secrets, and hands out the machine lock.
 * Reading goes from a test of folder and path, through an open that refuses links, a size limit
 * and decryption, to a check of the text itself. Writing protects the text first, puts the blob in
 * a temporary file and renames that over the target once it is flushed.
 */
#include "gray_update/machine/credential_files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "gray_update/machine/token_text.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace qm::gray_update {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> failure() { return std::unexpected(std::string(credential_error_text)); }

// Wipes a secret held in a string before the string lets its memory go.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { sodium_memzero(text.data(), text.size()); }
};

enum class Found { missing, plain_file, plain_folder, other };

// What is at the path itself (a link is not followed); nothing for a failure
// other than "not there".
std::optional<Found> look(const fs::path& path) {
    struct stat info {};
    // lstat describes a link itself, so a link ends up as Found::other below and the callers
    // refuse it.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return Found::missing;
        return std::nullopt;
    }
    if (S_ISREG(info.st_mode)) return Found::plain_file;
    if (S_ISDIR(info.st_mode)) return Found::plain_folder;
    return Found::other;
}

// ".<32 hex>.tmp": 16 fresh bytes with the version-4 UUID marks.
std::expected<std::string, std::string> temporary_name() {
    std::array<std::uint8_t, 16> id{};
    if (!platform::fill_random(id)) return failure();
    // The upper half of byte 6 becomes 4 and the top two bits of byte 8 become binary 10: 0xAB in
    // byte 6 turns into 0x4B, 0xFF in byte 8 into 0xBF.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    std::string name = ".";
    platform::append_hex(id, name);
    name += ".tmp";
    return name;
}

}  // namespace

std::expected<bool, std::string> credential_file_exists(const fs::path& path) {
    const fs::path folder = path.parent_path();
    if (folder.empty() || path.filename().empty()) return failure();
    // The folder needs its own test, because lstat on the whole path still follows a link in the
    // folders before the last name.
    auto parent = look(folder);
    if (!parent) return failure();
    if (*parent == Found::missing) return false;
    if (*parent != Found::plain_folder) return failure();
    auto found = look(path);
    if (!found) return failure();
    if (*found == Found::missing) return false;
    if (*found == Found::plain_file) return true;
    return failure();
}

std::expected<std::optional<std::string>, std::string> read_credential_file(const fs::path& path,
                                                                             const platform::DataProtection& protection) {
    auto exists = credential_file_exists(path);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::optional<std::string>();

    // A link put in place after the test above is refused here.
    auto opened = platform::open_regular_file(path, O_RDONLY, platform::Links::refuse);
    if (!opened || static_cast<std::uintmax_t>(opened->info.st_size) > max_credential_bytes) return failure();
    // One byte more than allowed tells a file that grew since fstat.
    auto blob = platform::read_to_end(opened->fd.get(), max_credential_bytes + 1);
    // With the limit of 4096 the read asks for up to 4097 bytes; a blob of 4097 fails here, one of
    // 4096 passes.
    if (!blob || blob->size() > max_credential_bytes) return failure();

    auto plain = protection.unprotect(*blob);
    if (!plain) return failure();
    // Declared after plain, so it runs before plain is freed, on the failing and the successful
    // return alike.
    WipeOnExit wipe{*plain};
    if (!platform::is_valid_utf8(*plain) || !is_token_text(*plain, token_min_length, token_max_length)) return failure();
    // The caller gets its own copy, made before the wipe, which does not reach that copy.
    return std::optional<std::string>(std::string(*plain));
}

std::expected<void, std::string> write_credential_file(const fs::path& path, std::string_view text,
                                                       const platform::DataProtection& protection) {
    const fs::path folder = path.parent_path();
    if (folder.empty() || path.filename().empty()) return failure();
    if (!platform::create_private_dir(folder)) return failure();
    // Only an error stops the write: a missing file and an existing plain file both pass, while a
    // link or folder at the path is not replaced.
    if (!credential_file_exists(path)) return failure();
    auto blob = protection.protect(text);
    if (!blob) return failure();
    auto name = temporary_name();
    if (!name) return failure();
    // In the same folder as the target, since rename cannot cross file systems.
    const fs::path temporary = folder / *name;

    auto fd = platform::create_private_file(temporary);
    if (!fd) return failure();
    // The order matters: the blob is written, flushed and closed before the rename, so a crash
    // does not leave the target name on a half-written blob. A failing step skips the rest, and
    // the old file keeps its name.
    const bool stored = platform::write_all(fd->get(), *blob) && ::fsync(fd->get()) == 0 && fd->close() &&
                        ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!stored) {
        fd->reset();
        ::unlink(temporary.c_str());  // a failure here leaves a file no reader looks at
        return failure();
    }
    // Makes the rename durable; the new file is in place whatever this answers.
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return {};
}

std::expected<void, std::string> delete_credential_file(const fs::path& path) {
    if (path.filename().empty() || ::unlink(path.c_str()) != 0) return failure();
    return {};
}

std::expected<MachineLock, std::string> lock_machine_credentials(const fs::path& seed_path) {
    const fs::path folder = seed_path.parent_path();
    if (folder.empty()) return failure();
    // The lock may be wanted before any credential was written, so the folder is made here for the
    // lock file.
    if (!platform::create_private_dir(folder)) return failure();
    auto lock = platform::FileLock::try_lock(folder / machine_lock_file_name);
    if (!lock) return failure();
    return MachineLock(std::move(*lock));
}

}  // namespace qm::gray_update
