/*
 * Creates and checks folders that only this user may enter, replaces files in them as a whole and
 * reads them back under a size cap. Writing does not create the folder: it must exist and pass
 * check_private_dir, so ensure_private_dir has to come first.
 */
#include "connector/private_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "connector/connector_texts.h"
#include "connector/identifiers.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace qm::connector {

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
    // Anything at the path counts as present, even a link or a plain file; check_private_dir is
    // what refuses those.
    if (platform::exists_no_follow(dir)) return {};
    return platform::create_private_dir(dir);
}

// Mode 0700 passes, while 0750 & 077 leaves 050 and is refused. lstat looks at the link itself, so
// a link to a proper folder fails too.
std::expected<void, std::string> check_private_dir(const fs::path& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(std::string(no_private_storage));
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) return std::unexpected(std::string(invalid_private_dir));
    // A folder someone else owns, or that others may enter, is no private store.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return std::unexpected(std::string(invalid_private_dir));
    return {};
}

std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes) {
    const fs::path parent = target.parent_path();
    if (parent.empty() || !target.has_filename()) return std::unexpected(std::string(config_parent_invalid));
    if (auto checked = check_private_dir(parent); !checked) return checked;

    // Placed beside the target because rename cannot cross file systems. With O_EXCL a name
    // already taken is an error, not an overwrite.
    const fs::path temporary = parent / ("." + new_random_id() + ".tmp");
    platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(std::string(config_save_failed));
    // The bytes are synced before the rename, so that after a crash the target name does not lead
    // to half-written content. Each step needs the one before, and until the rename the old file
    // is untouched.
    const bool written = platform::write_all(fd.get(), bytes).has_value() && ::fsync(fd.get()) == 0 &&
                         fd.close().has_value() && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!written) {
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(std::string(config_save_failed));
    }
    (void)sync_dir(parent);
    return {};
}

std::expected<std::string, PrivateReadError> read_private_file(const fs::path& file, std::size_t max_bytes) {
    auto opened = platform::open_regular_file(file, O_RDONLY, platform::Links::refuse);
    if (!opened) {
        switch (opened.error().kind) {
            using Kind = platform::RegularFileError::Kind;
            case Kind::missing: return std::unexpected(PrivateReadError::missing);
            case Kind::link:
            case Kind::not_regular: return std::unexpected(PrivateReadError::not_regular);
            case Kind::unverifiable: return std::unexpected(PrivateReadError::unverifiable);
            case Kind::other: break;
        }
        return std::unexpected(PrivateReadError::unopenable);
    }
    // Refuses by the reported size before reading; exactly max_bytes still passes.
    if (static_cast<std::uintmax_t>(opened->info.st_size) > max_bytes)
        return std::unexpected(PrivateReadError::too_long);
    // The size may change under us; the cap holds for what is actually read.
    auto content = platform::read_to_end(opened->fd.get(), max_bytes);
    if (!content) return std::unexpected(PrivateReadError::unreadable);
    return std::move(*content);
}

// Makes a rename inside the folder durable. write_file_atomically ignores the result, as the new
// file is already in place.
bool sync_dir(const fs::path& dir) {
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

}  // namespace qm::connector
