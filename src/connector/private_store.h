#pragma once
// The connector's private folder and files: the connections folder and its
// secrets folder are 0700 folders owned by this user; every file written
// there is a new 0600 file renamed into place; every read refuses links,
// pipes, devices and oversized files before it reads a byte.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::connector {

namespace fs = std::filesystem;

// Creates the folder (and missing parents) with mode 0700 when nothing is
// there yet; an existing entry is left as it is for check_private_dir to judge.
std::expected<void, std::string> ensure_private_dir(const fs::path& dir);

// The path itself (not followed) must be a real folder owned by this user
// with no rights for group or others. "此系统还没有可验证的私有文件存储" when it
// cannot be inspected, "本机私有目录无效" otherwise.
std::expected<void, std::string> check_private_dir(const fs::path& dir);

// Replaces target with bytes through "." + a new identifier + ".tmp" beside
// it (created new, 0600, never through a link), flushed, renamed over the
// target; the folder is flushed after the rename. The parent must pass
// check_private_dir. "本机配置目录无效" without a parent; "无法保存本机电脑配置"
// when the temporary file, the write, the flush or the rename fails. Once the
// rename has succeeded the save has happened: a failed folder flush is not
// reported as a failed save.
std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes);

// Why a private read failed.
enum class PrivateReadError {
    missing,      // nothing at the path
    unopenable,   // any other failure to open
    unverifiable, // the open file's metadata cannot be read
    not_regular,  // a link, a folder, a pipe, a device
    too_long,     // longer than the cap
    unreadable,   // reading failed
};

// Reads a regular file of at most max_bytes without following a link and
// without blocking on a pipe.
std::expected<std::string, PrivateReadError> read_private_file(const fs::path& file, std::size_t max_bytes);

// Flushes a folder so that a rename or removal in it is on the disk.
bool sync_dir(const fs::path& dir);

}  // namespace qm::connector
