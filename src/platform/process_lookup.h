#pragma once
// Processes looked up by their id (through /proc and pidfds), and the
// executable file a program runs as, to tell a process by what it runs.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace qm::platform {

// A file as the system tells files apart.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The executable file the system runs for `program` (an absolute path): the
// program itself, or for a script the interpreter on its "#!" line, followed
// as the kernel follows it. Fails as starting the program would (no such
// file, say), or with ENOEXEC when its interpreter cannot be told.
struct Executable {
    std::filesystem::path path;  // links resolved
    FileIdentity identity;
};
std::expected<Executable, OsError> executable_run_for(const std::filesystem::path& program);

// The executable a running process runs now (its /proc/<pid>/exe); nothing
// when it has ended or cannot be looked at.
std::optional<FileIdentity> running_executable(pid_t pid);

// A process as /proc/<pid>/stat describes it; none once it is gone.
struct ProcessStat {
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    std::uint64_t start = 0;  // clock ticks after boot
    bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};
std::optional<ProcessStat> read_process_stat(pid_t pid);

// One of a process's files under /proc ("cmdline", "environ") opened for
// reading; invalid when the process is gone or may not be looked at.
UniqueFd open_process_file(pid_t pid, const char* name);

// A descriptor that refers to process `pid` for as long as it is open (its id
// is not given out again while the process is unreaped); invalid when there
// is no such process.
UniqueFd open_process_fd(pid_t pid);

}  // namespace qm::platform
