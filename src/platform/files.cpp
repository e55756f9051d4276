/*
 * Replaces, creates, probes, opens and locks files through POSIX calls, reporting a failure as an
 * errno value or its text. Atomic replacement and the disk probe beside a target share
 * write_temporary_beside, and the leftover cleaner knows its files by the same prefix and suffix.
 * Reads, appends and locks go through open_regular_file, which judges the type on the opened
 * descriptor, so the path cannot change between check and use. UniqueFd closes descriptors on
 * early returns; where close's result matters, the descriptor is released and closed by hand.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/os_error.h"
#include "platform/random.h"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

// is_temporary_of expects twice this many hex digits, 16 here, so changing the value leaves
// temporaries made under the old one unrecognised.
constexpr std::size_t temporary_random_bytes = 8;
constexpr std::string_view temporary_suffix = ".tmp";

// A temporary of target is "." + its name + "." + random hex + ".tmp".
std::string temporary_prefix(const fs::path& target) {
    std::string prefix = ".";  // appended in steps: GCC 12 misreports "." + std::string at -O3
    prefix += target.filename().string();
    prefix += '.';
    return prefix;
}

// For the target state.json the prefix is ".state.json.", so ".state.json.0123456789abcdef.tmp"
// matches, while a shorter middle or an uppercase digit does not. The strict form keeps the
// cleaner off files that merely look similar.
bool is_temporary_of(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || !name.ends_with(temporary_suffix)) return false;
    // Prefix and suffix can share a dot: for a target named a, ".a.tmp" gives 6 - 3 - 4, which
    // wraps to a huge count. substr clips it to "tmp", whose length of 3 then fails the check.
    const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - temporary_suffix.size());
    return middle.size() == 2 * temporary_random_bytes &&
           std::all_of(middle.begin(), middle.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

namespace {

// A new temporary beside `target`, named as its leftovers are, holding
// `bytes` flushed to disk and closed; one it could not finish is removed.
std::expected<fs::path, OsError> write_temporary_beside(const fs::path& target, std::string_view bytes, mode_t mode) {
    // The temporary must lie in the target's own folder, since rename cannot cross filesystems. A
    // bare file name has an empty parent, which stands for the current folder.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    auto suffix = random_hex(temporary_random_bytes);
    if (!suffix) return std::unexpected(OsError::last());
    std::string name = temporary_prefix(target);
    name += *suffix;
    name += temporary_suffix;
    fs::path temporary = folder / name;

    // O_EXCL makes a name that is already taken an error (EEXIST), so an existing file is never
    // written into; there is no second try with another name.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(OsError::last());
    // written keeps the first error: once a step has failed, the later ones are skipped and their
    // errno cannot replace it.
    auto written = write_all_or_error(fd.get(), bytes);
    // Flushed before the caller renames it; otherwise a crash could leave the target's name on a
    // file whose content never reached the disk.
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(OsError::last());
    // Linux releases the descriptor even when close reports EINTR, so never retry.
    if (written && ::close(fd.release()) != 0 && errno != EINTR) written = std::unexpected(OsError::last());
    if (!written) {
        // Closes the descriptor if the write or the flush failed; after a failed close it was
        // already released and is not closed twice.
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(written.error());
    }
    return temporary;
}

}  // namespace

// The target gets a new inode, so it takes mode rather than the old file's permissions, and a
// target that is a link is itself replaced, not the file it points to.
std::expected<void, OsError> write_file_atomically_or_error(const fs::path& target, std::string_view bytes,
                                                            mode_t mode) {
    auto temporary = write_temporary_beside(target, bytes, mode);
    if (!temporary) return std::unexpected(temporary.error());
    if (::rename(temporary->c_str(), target.c_str()) != 0) {
        // Taken before the unlink, which may overwrite errno.
        const OsError error = OsError::last();
        ::unlink(temporary->c_str());
        return std::unexpected(error);
    }
    // The file's own fsync does not cover its new name, which is an entry of the folder. The
    // result is not reported, because the target has already been replaced by now.
    sync_folder(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    return {};
}

std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
    auto written = write_file_atomically_or_error(target, bytes, mode);
    if (!written) return std::unexpected(written.error().text());
    return {};
}

// Takes the same steps as a replacement up to the rename, so a full disk, a read-only folder or a
// missing one shows here with the error the real write would meet.
std::expected<void, OsError> try_write_beside(const fs::path& target, std::string_view bytes) {
    auto temporary = write_temporary_beside(target, bytes, 0600);
    if (!temporary) return std::unexpected(temporary.error());
    ::unlink(temporary->c_str());
    return {};
}

void remove_atomic_write_leftovers(const fs::path& target) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string prefix = temporary_prefix(target);
    std::error_code ec;
    // The error_code forms do not throw: a folder that cannot be opened or read further ends the
    // loop, and the caller is not told.
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        struct stat info {};
        // The name is tested first, so lstat runs only on matches; a folder or a link that bears
        // such a name stays.
        if (!is_temporary_of(name, prefix) || ::lstat(entry->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        (void)::unlink(entry->path().c_str());
    }
}

// Works from the deepest folder up and creates on the way back: for /a/b/c with only /a there, the
// calls for c and b find nothing, the one for /a returns at once, then b and c are made in that
// order.
std::expected<void, OsError> create_private_dir_or_error(const fs::path& dir) {
    if (dir.empty()) return std::unexpected(OsError{ENOENT});
    struct stat info {};
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(dir.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return std::unexpected(OsError{ENOTDIR});
    }
    // Only a missing path is worth creating; a folder on the way that may not be searched, for
    // one, is reported as it is.
    if (errno != ENOENT) return std::unexpected(OsError::last());
    // The root is its own parent, which ends the recursion; a bare name has no parent and is made
    // in the current folder. For "a/b/" the parent is "a/b", made first, and the mkdir below then
    // meets EEXIST and accepts it.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parent = create_private_dir_or_error(dir.parent_path()); !parent) return parent;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Someone else may have made it meanwhile; that is as good.
        if (errno == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
        return std::unexpected(OsError::last());
    }
    // The umask may have taken bits away; 0700 is what we mean.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(OsError::last());
    return {};
}

std::expected<void, std::string> create_private_dir(const fs::path& dir) {
    if (dir.empty()) return std::unexpected(std::string("empty folder path"));
    auto made = create_private_dir_or_error(dir);
    if (!made) return std::unexpected(made.error().text());
    return {};
}

namespace {

// The umask can only take bits away from 0600, so the file is private from the moment it exists,
// with no chmod needed afterwards.
std::expected<UniqueFd, OsError> open_new_private_file(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(OsError::last());
    return fd;
}

}  // namespace

std::expected<UniqueFd, std::string> create_private_file(const fs::path& file) {
    auto fd = open_new_private_file(file);
    if (!fd) return std::unexpected(fd.error().text());
    // The two expected types differ in their error, so the descriptor itself is moved out of one
    // into the other.
    return std::move(*fd);
}

// Writes under the final name rather than through a temporary, so others can see the file while it
// is being filled.
std::expected<void, OsError> write_new_private_file(const fs::path& file, std::string_view bytes) {
    auto fd = open_new_private_file(file);
    // Leaves before the removal further down, so a file that was already there is not unlinked.
    if (!fd) return std::unexpected(fd.error());
    auto written = write_all_or_error(fd->get(), bytes);
    if (written && ::fsync(fd->get()) != 0) written = std::unexpected(OsError::last());
    // Linux releases the descriptor even when close reports EINTR, so never retry.
    if (written && ::close(fd->release()) != 0 && errno != EINTR) written = std::unexpected(OsError::last());
    if (!written) {
        // A half-written file would read as another one than was meant.
        fd->reset();
        ::unlink(file.c_str());
    }
    return written;
}

std::expected<void, OsError> try_write_in(const fs::path& folder) {
    // A filesystem that does not support O_TMPFILE refuses this open, and the caller gets that
    // error like any other.
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(OsError::last());
    // A page, not an empty file: a disk with no block left still has inodes.
    auto written = write_all_or_error(fd.get(), std::string(4096, '\0'));
    // A filesystem may accept the write into memory and find out only at the flush that it has no
    // room.
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(OsError::last());
    return written;
}

std::string RegularFileError::text() const {
    return code != 0 ? os_error_text(code) : std::string("not a regular file");
}

std::expected<RegularFile, RegularFileError> open_regular_file(const fs::path& file, int flags, Links links,
                                                               mode_t mode) {
    using Kind = RegularFileError::Kind;
    // Non-blocking: a pipe without a peer and a device answer at once instead
    // of holding the open.
    int opening = flags | O_NONBLOCK | O_CLOEXEC;
    // Concerns only the last part of the path; links among the folders leading to it are still
    // followed.
    if (links == Links::refuse) opening |= O_NOFOLLOW;
    UniqueFd fd(::open(file.c_str(), opening, mode));
    if (!fd) {
        const int error = errno;
        switch (error) {
            case ENOENT: return std::unexpected(RegularFileError{Kind::missing, error});
            // A write open of a pipe nobody reads or of a folder; a socket; a device without its driver.
            case ENXIO:
            case EISDIR: return std::unexpected(RegularFileError{Kind::not_regular, error});
            // With links followed, ELOOP means too many links in a chain, not a refused one, so it
            // ends as Kind::other.
            case ELOOP:
                if (links == Links::refuse) return std::unexpected(RegularFileError{Kind::link, error});
                break;
            default: break;
        }
        return std::unexpected(RegularFileError{Kind::other, error});
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(RegularFileError{Kind::unverifiable, errno});
    // A folder opened for reading gets this far, since its open succeeds; opened for writing it
    // already failed with EISDIR. No call failed here, hence the code 0.
    if (!S_ISREG(info.st_mode)) return std::unexpected(RegularFileError{Kind::not_regular, 0});
    // F_SETFL sets the status flags as a whole, so they are read first and only O_NONBLOCK is
    // taken out; O_APPEND, for one, must survive.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return std::unexpected(RegularFileError{Kind::other, errno});
    return RegularFile{std::move(fd), info};
}

std::expected<std::string, std::string> read_file(const fs::path& file, std::size_t max_bytes) {
    auto opened = open_regular_file(file, O_RDONLY, Links::follow);
    if (!opened) return std::unexpected(opened.error().text());
    // Refuses an oversized file before reading any of it; one of exactly max_bytes passes.
    if (static_cast<std::uintmax_t>(opened->info.st_size) > max_bytes)
        return std::unexpected("file is larger than " + std::to_string(max_bytes) + " bytes");
    // The size may change while we read; read_to_end enforces the cap again.
    return read_to_end(opened->fd.get(), max_bytes);
}

// Any failure of lstat gives false, so a path behind a folder that may not be searched counts as
// absent too.
bool exists_no_follow(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool is_folder_no_follow(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The kernel checks and renames in one step, so nothing can appear at the new name in between.
// Neither folder is flushed here.
std::expected<void, OsError> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return std::unexpected(OsError::last());
}

void sync_folder(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
}

// An inode number is unique only within its device, so both are compared. The open descriptor
// keeps its inode from being reused, so a match cannot be a newer file with a recycled number.
bool names_open_file(const fs::path& path, int fd) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

std::expected<FileLock, FileLock::Error> FileLock::try_lock(const fs::path& file) {
    // Say inode 10 is opened, then replaced by inode 11 before the lock is taken: the check fails,
    // the end of the pass closes the descriptor and so drops the lock, and the next pass opens 11.
    for (int take = 0; take < lock_takes; ++take) {
        auto opened = open_regular_file(file, O_RDWR | O_CREAT, Links::refuse);
        if (!opened) return std::unexpected(Error{false, opened.error().text(), opened.error().code});
        UniqueFd& fd = opened->fd;
        int locked = 0;
        // Even a lock request that does not wait may be interrupted by a signal, which says
        // nothing about who holds the lock.
        while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) return std::unexpected(Error{true, os_error_text(error)});
            return std::unexpected(Error{false, os_error_text(error), error});
        }
        // Removed or replaced between the open and the lock: the lock would
        // be on a file nobody else finds by its name.
        if (names_open_file(file, fd.get())) return FileLock(std::move(fd), file);
    }
    return std::unexpected(Error{true, os_error_text(EWOULDBLOCK)});
}

// True only for the moment of the call: the lock does not stop anyone from removing or renaming
// the file.
bool FileLock::still_named() const { return names_open_file(path_, fd_.get()); }

void append_to_file(const std::filesystem::path& file, std::string_view text) {
    const auto opened = open_regular_file(file, O_WRONLY | O_APPEND | O_CREAT, Links::follow);
    if (!opened) return;
    std::size_t written = 0;
    // A write may take only part: of 100 bytes it may accept 60, and the next turn offers the
    // other 40 from offset 60. Empty text writes nothing, yet the open above has created the file.
    while (written < text.size()) {
        const ssize_t n = ::write(opened->fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 also ends it, or the loop could spin without progress.
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace qm::platform
