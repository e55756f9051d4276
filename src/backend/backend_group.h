#pragma once
// The process groups of this program's children on the home (the backend,
// and the programs a piece of work runs: the runtime's sub-commands, the
// backup's tar), recorded in the data folder, so that a start after this
// program was killed finds what it left and ends it (or lets it finish)
// before a backend runs from the folder again.
//
// A record names the group's leader by its process id, its start time and
// the boot it ran in, and the program that started it (its owner) by its
// process id and start time. While a process of that id and start time
// lives, the group is that program's, never a leftover, whatever became of
// the data folder's lock file; a record without an owner is judged by the
// rest alone. What a start does with it is decided by what the
// process is, never by its command line (a runtime may run itself again
// under another path): a recorded process is ended only when it is provably
// ours and orphaned: same boot and start time, this user's, working in this
// data folder (the backend in its `home`), not this program nor a child of
// it, and with its program gone, which the caller makes sure of by holding
// the data folder's lock, free when it took it. A work child's record names
// the executable it was started to run, and is believed only while its
// leader runs that one. When the leader is gone, what is left in its group
// is ended on the same terms, provided it started after the leader (and, for
// a work child, runs the recorded executable). Anything else is left alone
// and the record dropped at once.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "places/home_layout.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "work/child_work.h"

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

// The claim of a piece of work that stops the home (or of a restart): a
// record of its own naming this program (its process id, start time and
// boot) and no group, written before the backend stops, so that from then
// until the home runs again a record on disk names the owner, even while
// neither backend.pgid nor work.pgid exists. Removed when the last copy of
// this goes, if the file is still the one it wrote and names this program
// (a later claim of this program's own writes a file of its own).
class ClaimRecord {
public:
    ClaimRecord(fs::path file, platform::FileIdentity written) : file_(std::move(file)), written_(written) {}
    ClaimRecord(const ClaimRecord&) = delete;
    ClaimRecord& operator=(const ClaimRecord&) = delete;
    ~ClaimRecord();

private:
    fs::path file_;
    platform::FileIdentity written_;
};

// Writes the layout's claim record, on disk once this returns; the errno of
// the step the system refused.
std::expected<std::shared_ptr<ClaimRecord>, platform::OsError> record_claim(const places::HomeLayout& layout);

// Removes the temporaries of claim records whose writing a killed run cut
// short; never one this program is writing now (a piece of work claims the
// home while a start's settle may be sweeping).
void remove_claim_write_leftovers(const places::HomeLayout& layout);

// What a piece of work runs in a child, and so what a start does with one
// that outlived this program: a restore or a move of the home (an export,
// an import) is let finish, since cutting a sub-command of the runtime may
// leave the home half changed; the backup's tar only reads the home, and is
// ended (its archive is thrown away). A restore's record also keeps the home
// it found, so that a start puts back only the home that restore set aside.
enum class WorkKind { restore, move, archive };

// Records `leader` (a child of a piece of work, started held as the leader
// of its own group, working in the data folder or its home, that is to run
// `program`) in the layout's work record, on disk once this returns. A start
// believes the record only while its leader runs that program.
std::expected<std::shared_ptr<GroupRecord>, std::string> record_work_group(const places::HomeLayout& layout,
                                                                           pid_t leader,
                                                                           const platform::Executable& program,
                                                                           WorkKind kind);

// A child of a piece of work, and its record, which goes once the child has.
struct WorkChild {
    std::shared_ptr<GroupRecord> record;
    platform::Child child;
};

// Starts `command` (which leads a process group of its own) as a child of
// `run` for a piece of work of `kind` on the layout's home; the child runs
// nothing of it before its record is on disk. Fails as run.spawn() does, or
// when the record could not be written (the child never ran then).
std::expected<WorkChild, std::string> spawn_work(work::ChildWork::Run& run, const places::HomeLayout& layout,
                                                 const platform::Command& command, WorkKind kind);

// The home a restore found when it began, as its work record keeps it.
struct RestoreStart {
    std::optional<platform::FileIdentity> home;  // none: there was no home
};

// What the layout's work record says of the restore it names; nothing when
// it names none (or cannot be read).
std::optional<RestoreStart> recorded_restore(const places::HomeLayout& layout);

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

// Told before a wait for a process an earlier run left that still runs (its
// work child let finish, or a group given time to end after a signal); never
// when none is found running. It may be told more than once.
using EarlierRunWaiting = std::function<void()>;

// Whether a record in the layout (the claim, the work's or the backend's)
// names an owner that is another program and still lives: the data folder
// is in use there.
bool recorded_owner_lives(const places::HomeLayout& layout);

// Ends (or lets finish, then ends) the work child and then the backend the
// layout's records name, each with its group, on the terms above; the
// records are removed. A claim record names no group: nothing is ended for
// it, and it is forgotten once its owner is gone (this program's own stays).
// Fails when one still runs after SIGKILL, when `cancelled` ended the wait,
// or with folder_owned_elsewhere (ending nothing of that record's) when its
// owner lives. `waiting` is told before any wait for a process that still
// runs. Only while this program holds the data folder's lock, taken free.
std::expected<void, std::string> end_earlier_groups(const places::HomeLayout& layout, EarlierRunLimits limits = {},
                                                    const EarlierRunCancel& cancelled = {},
                                                    const EarlierRunWaiting& waiting = {});

}  // namespace qm::backend
