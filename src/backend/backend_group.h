#pragma once
// The process groups of this program's children on the home (the backend,
// and the programs a piece of work runs: the runtime's sub-commands, the
// backup's tar), recorded in the data folder, so that a start after this
// program was killed finds what it left and ends it (or lets it finish)
// before a backend runs from the folder again.
//
// A record names the group's leader by its process id, its start time and
// the boot it ran in. What a start does with it is decided by what the
// process is, never by its command line (a runtime may run itself again
// under another path): a recorded process is ended only when it is provably
// ours and orphaned: same boot and start time, this user's, working in this
// data folder (the backend in its `home`), not this program nor a child of
// it, and with its program gone, which the caller makes sure of by holding
// the data folder's lock, free when it took it. When the leader is gone, what
// is left in its group is ended on the same terms, provided it started after
// the leader. Anything else is left alone and the record dropped.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "places/home_layout.h"

namespace qm::backend {

namespace fs = std::filesystem;

// The record of one child, written when it starts (privately, in one step)
// and removed when the last copy of this goes, if the file still names that
// child. Keep a copy for as long as the child runs, and let it go only after
// the child was stopped.
class GroupRecord {
public:
    GroupRecord(fs::path file, pid_t leader) : file_(std::move(file)), leader_(leader) {}
    GroupRecord(const GroupRecord&) = delete;
    GroupRecord& operator=(const GroupRecord&) = delete;
    ~GroupRecord();

private:
    fs::path file_;
    pid_t leader_;
};

// Records `leader` (the backend child just spawned as the leader of its own
// group, in the home) in `file`. Nothing when the record could not be
// written: the backend runs all the same.
std::shared_ptr<GroupRecord> record_backend_group(const fs::path& file, pid_t leader);

// What a start does with a child of a piece of work that outlived this
// program: let it finish (a sub-command of the runtime may be changing the
// home, and cutting it would leave the home half changed), or end it (the
// backup's tar only reads the home, and its archive is thrown away).
enum class OrphanedWork { finish, end };

// Records `leader` (a child of a piece of work, just spawned as the leader
// of its own group, working in the data folder or its home) in the layout's
// work record.
std::shared_ptr<GroupRecord> record_work_group(const places::HomeLayout& layout, pid_t leader,
                                               OrphanedWork orphaned);

// How long what an earlier run left gets: a piece of work to finish on its
// own; then, after SIGTERM, to end; and after SIGKILL.
struct EarlierRunLimits {
    std::chrono::milliseconds finish{60'000};
    std::chrono::milliseconds term{3000};
    std::chrono::milliseconds kill{2000};
};

// Asked while a start waits for a piece of work to finish: true ends the
// wait at once, with the text start_called_off.
using EarlierRunCancel = std::function<bool()>;

// Ends (or lets finish, then ends) the work child and then the backend the
// layout's records name, each with its group, on the terms above; the
// records are removed. Fails when one still runs after SIGKILL, or when
// `cancelled` ended the wait. Only while this program holds the data
// folder's lock, taken free.
std::expected<void, std::string> end_earlier_groups(const places::HomeLayout& layout, EarlierRunLimits limits = {},
                                                    const EarlierRunCancel& cancelled = {});

}  // namespace qm::backend
