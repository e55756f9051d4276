#pragma once
// File operations the program's state depends on: replacing a file in one
// step, private folders and files, capped reads, exclusive locks.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace qm::platform {

// Replaces `target` with `bytes`: writes a new file with a unique name beside
// it, flushes it to disk, renames it over the target and flushes the folder.
// Readers see the old content or the new one, never a part. On any failure the
// old file is left as it was and the temporary file is removed. The folder must
// exist. `mode` is the new file's permission (before the umask).
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       mode_t mode = 0600);
// The same, with the errno of the step the system refused.
std::expected<void, OsError> write_file_atomically_or_error(const std::filesystem::path& target,
                                                            std::string_view bytes, mode_t mode = 0600);

// Whether the disk takes `bytes` beside `target` now: writes them to a
// temporary as write_file_atomically does, flushed to disk, and removes it;
// `target` is left alone. The errno of the step the system refused.
std::expected<void, OsError> try_write_beside(const std::filesystem::path& target, std::string_view bytes);

// Removes what writes of `target` cut short (by a crash between the
// temporary's creation and its rename) left beside it: regular files named as
// write_file_atomically names its temporaries, never through a link. Only for
// a caller whose lock keeps every other writer of `target` out meanwhile.
void remove_atomic_write_leftovers(const std::filesystem::path& target);

// Creates the folder and any missing parents; the folders it creates get mode
// 0700. Folders that already exist are left as they are.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);
// The same, with the errno of the step the system refused.
std::expected<void, OsError> create_private_dir_or_error(const std::filesystem::path& dir);

// Creates a new file with mode 0600 for writing. Fails when anything (a link
// included) already exists at the path: the file is never replaced or followed.
std::expected<UniqueFd, std::string> create_private_file(const std::filesystem::path& file);

// Makes a new file as create_private_file does, holding `bytes`, flushed to
// disk and closed; one it could not finish is removed. The errno of the step
// the system refused when it fails.
std::expected<void, OsError> write_new_private_file(const std::filesystem::path& file, std::string_view bytes);

// Whether the disk under `folder` takes a write there now: a file without a
// name (so none is left behind, whatever ends the program meanwhile) is made
// there, given a page and flushed, then goes. The errno of the step the
// system refused when it does not.
std::expected<void, OsError> try_write_in(const std::filesystem::path& folder);

// Why open_regular_file refused a path.
struct RegularFileError {
    enum class Kind {
        missing,      // nothing there, or a folder on the way is missing
        link,         // a link, where links are refused
        not_regular,  // a folder, a pipe, a device or a socket
        unverifiable, // opened, but what it is cannot be read (fstat failed)
        other,        // any other failure of the system
    };
    Kind kind = Kind::other;
    int code = 0;  // the errno value; 0 when what was opened is no regular file
    // The system's text for `code`; "not a regular file" without one.
    std::string text() const;
    friend bool operator==(const RegularFileError&, const RegularFileError&) = default;
};

enum class Links { follow, refuse };

// A regular file open_regular_file opened, and what fstat said of it then.
struct RegularFile {
    UniqueFd fd;
    struct stat info {};
};

// The one way to open a file that the user or another program can put in
// place: `flags` is the access (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, ...;
// made with `mode` before the umask). The open never waits (a pipe or a device
// there holds nothing up) and only a regular file is kept; the descriptor
// given back blocks as usual.
std::expected<RegularFile, RegularFileError> open_regular_file(const std::filesystem::path& file, int flags, Links links,
                                                               mode_t mode = 0600);

// Reads a whole regular file of at most max_bytes. Anything else (a folder, a
// pipe, a device) is refused without blocking on it.
std::expected<std::string, std::string> read_file(const std::filesystem::path& file, std::size_t max_bytes);

// Whether anything exists at the path, a dangling link included (links are not followed).
bool exists_no_follow(const std::filesystem::path& path);

// Whether the path itself is a folder (a link to one is not).
bool is_folder_no_follow(const std::filesystem::path& path);

// Renames `from` to `to`, refusing (EEXIST) instead of replacing anything
// already at `to`.
std::expected<void, OsError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the changes to a folder's entries (a rename, an unlink) durable. Best
// effort: what was changed has already happened when this runs.
void sync_folder(const std::filesystem::path& folder);

// Appends `text` to `file` (made 0600 when missing; a link is followed, so a
// log kept elsewhere gets it). Only a regular file takes it: a pipe or a
// folder there is left alone, and nothing waits on it. Best effort: a log
// that cannot take it changes nothing.
void append_to_file(const std::filesystem::path& file, std::string_view text);

// Whether `path` names the file open on `fd`, never through a link. A lock
// taken on a file is the path's only while this holds: one removed or
// replaced between the open and the lock is locked by nobody who finds the
// file by its name.
bool names_open_file(const std::filesystem::path& path, int fd);
// How often a take of a lock opens the path again when it keeps naming
// another file than the one just locked: someone keeps replacing it.
inline constexpr int lock_takes = 8;

// An exclusive lock on a file, held until the object is destroyed. It belongs
// to its own open file description, so a second try_lock in this process
// fails just as one in another process does.
class FileLock {
public:
    struct Error {
        bool held_elsewhere;  // the lock is taken; otherwise the file could not be opened
        std::string text;
        // The system's errno for a file that could not be opened or locked;
        // 0 when the lock is taken, or what is there is no regular file.
        int code = 0;
    };

    // Opens (creating it with mode 0600 when missing, never truncating; only
    // a regular file, never through a link) and locks the file without waiting.
    // A lock is a file's, not a name's: once locked, the file must still be
    // the one the path names (not removed or replaced meanwhile), or it is
    // opened and locked again; a path that keeps naming another file is
    // refused as held.
    static std::expected<FileLock, Error> try_lock(const std::filesystem::path& file);

    FileLock(FileLock&&) = default;
    FileLock& operator=(FileLock&&) = default;

    // Whether the path it was taken on still names the file it locked.
    bool still_named() const;
    const std::filesystem::path& path() const { return path_; }

private:
    FileLock(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::filesystem::path path_;
};

}  // namespace qm::platform
