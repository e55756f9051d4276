#pragma once
// A folder's disk as one thread sees it: mounted read-only, or a small disk
// of memory filled up, in a mount namespace of the calling thread's own.
// What the thread starts sees it too; the rest of the program, and every
// other program, sees the folder as it was. Each answers false where this
// machine cannot make it (no mount namespace for us here): the row that
// needs it reports itself not run (support/rows_not_run.h).

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/unique_fd.h"

namespace qm::testing {

// What a row fills a disk up with.
enum class Fill { inodes, blocks };

// `path` (a file or a folder) made read-only by a bind mount over itself.
inline bool read_only_for_this_thread(const std::filesystem::path& path) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// `folder` moved onto a small disk of memory (tmpfs `options`) mounted over
// it, with what it held copied onto it.
inline bool small_disk_for_this_thread(const std::filesystem::path& folder, const std::string& options) {
    namespace fs = std::filesystem;
    const fs::path kept = folder.parent_path() / (folder.filename().string() + "-kept");
    const auto copy = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    std::error_code ec;
    fs::copy(folder, kept, copy, ec);
    if (ec || ::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("quillmar-test", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return false;
    fs::copy(kept, folder, copy, ec);
    return !ec;
}

// An empty small disk of memory (tmpfs `options`) mounted over `folder`,
// read-only when `read_only`: what the folder held is not there for the thread.
inline bool empty_disk_for_this_thread(const std::filesystem::path& folder, const std::string& options,
                                       bool read_only) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("quillmar-test", folder.c_str(), "tmpfs", 0, options.c_str()) == 0 &&
           (!read_only || ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, options.c_str()) == 0);
}

// Takes every inode or every block of the disk `folder` is on; whether the
// disk then refused more.
inline bool fill_up(const std::filesystem::path& folder, Fill fill) {
    if (fill == Fill::inodes) {
        // At most as many as the small disks here have inodes.
        for (int i = 0; i < 64; ++i) {
            const platform::UniqueFd file(::open((folder / ("filler-" + std::to_string(i))).c_str(),
                                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!file) return errno == ENOSPC;
        }
        return false;
    }
    const platform::UniqueFd file(::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) return false;
    const std::string chunk(64 * 1024, 'f');
    // At most twice the size of the small disks here.
    for (int i = 0; i < 128; ++i)
        if (::write(file.get(), chunk.data(), chunk.size()) < 0) return errno == ENOSPC;
    return false;
}

// Fills the disk `folder` is on until about `left` bytes are free for us;
// whether it got there.
inline bool fill_until_left(const std::filesystem::path& folder, std::uint64_t left) {
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) != 0) return false;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (free_bytes < left) return false;
    const platform::UniqueFd file(
        ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) return false;
    const std::string bytes(free_bytes - left, 'f');
    return platform::write_all(file.get(), bytes).has_value() && ::fsync(file.get()) == 0;
}

}  // namespace qm::testing
