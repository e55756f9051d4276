#pragma once
// The running backend's process group, recorded beside the data folder's
// lock, so that a start after this program was killed (and could not stop
// its backend) finds the backend it left and ends it before starting
// another: one home never gets two backends.
//
// The record names the group's leader by its process id, its start time and
// the boot it ran in, with the command line it was started with. A process
// counts as the recorded backend only when all of these still match and it
// still leads its group, so a process id given to another program since is
// never signalled.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qm::backend {

namespace fs = std::filesystem;

// The record of one backend child, written when it starts (privately, in one
// step) and removed when the last copy of this goes, if the file still names
// that child. Keep a copy for as long as the child runs, and let it go only
// after the child was stopped.
class BackendGroupRecord {
public:
    BackendGroupRecord(fs::path file, pid_t leader) : file_(std::move(file)), leader_(leader) {}
    BackendGroupRecord(const BackendGroupRecord&) = delete;
    BackendGroupRecord& operator=(const BackendGroupRecord&) = delete;
    ~BackendGroupRecord();

private:
    fs::path file_;
    pid_t leader_;
};

// Records `leader` (a child just spawned as the leader of its own group)
// with the arguments it was started with (the program first). Nothing when
// the record could not be written: the backend runs all the same.
std::shared_ptr<BackendGroupRecord> record_backend_group(const fs::path& file, pid_t leader,
                                                         const std::vector<std::string>& argv);

// How long an earlier backend gets to end after SIGTERM, and after SIGKILL.
struct EarlierBackendLimits {
    std::chrono::milliseconds term{3000};
    std::chrono::milliseconds kill{2000};
};

// Ends the backend the record names, when it still runs and is still the
// backend an earlier run started as `program` (the runtime or the developer
// backend's interpreter this start would run): SIGTERM to its group, then
// SIGKILL when it outlives `limits.term`. The record is removed. Fails only
// when such a backend still runs after SIGKILL and `limits.kill`.
std::expected<void, std::string> end_earlier_backend(const fs::path& file, const fs::path& program,
                                                     EarlierBackendLimits limits = {});

}  // namespace qm::backend
