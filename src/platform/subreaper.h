#pragma once
// This program as the subreaper of what it starts: whatever a child of ours,
// or a child of one, leaves running when it ends (a helper started in a
// session of its own, a double-forked one) becomes this program's child
// instead of init's, so that it can be reaped here and ended at exit with
// whatever it started in turn.
//
// Never taken for inherited: a child spawn() started (its Child reaps it),
// anything in this program's own process group (a library's children, which
// it waits for itself). Never ended, only reaped once it ends: what carries
// the mark of a child let run on (let_run_on(): the opener, an installer,
// and whatever they start, in a session of its own too, as long as it keeps
// its environment), and anything in the group of a child that was let run on
// (Child::detach()).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "platform/held_process.h"
#include "platform/let_run_mark.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/unique_fd.h"

namespace qm::platform {

// Marks the child to be started as one that may outlive us: it, and what it
// starts with its environment kept, is never ended at exit. Call it after
// Command::env_clear(), which drops it.
void let_run_on(Command& command);

// How the exit signals one process: the system's answer, EPERM for one we may
// not signal (another user's) and ESRCH for one that has ended. The system's
// through its pidfd; a test shows a process as one that refuses us.
using SignalSender = std::function<std::expected<void, OsError>(const HeldProcess& process, int signal)>;
std::expected<void, OsError> send_signal(const HeldProcess& process, int signal);

// Makes this process the subreaper of its descendants. Call once, early,
// before any child starts.
std::expected<void, OsError> become_subreaper();

// Whether this process is a subreaper.
bool is_subreaper();

// Reaps the inherited children that have ended; how many. Notes first what
// note_let_run_leaders() notes (platform/let_run_mark.h).
std::size_t reap_inherited();

// How long what the exit ends gets after SIGTERM, and after SIGKILL, and
// how long the exit looks for it in all.
struct InheritedEndLimits {
    std::chrono::milliseconds term{1000};
    std::chrono::milliseconds kill{1000};
    std::chrono::milliseconds all{5000};
};

// At exit: ends the live inherited children and everything below them, down
// to any depth, and reaps what comes to us. Never below a process that
// carries the mark, nor below one in a group kept for a child let run on or
// in a session or group a marked process led (note_let_run_leaders()): it
// and everything below it are left, marked or not, and only the unmarked
// members of a group that holds a marked one are ended. Each round stops the
// whole tree (SIGSTOP, looking again until nothing in it runs), then sends
// each process SIGTERM and SIGCONT, and SIGKILL to those left after
// limits.term; every signal goes to one process through its pidfd, never to
// a group. A process that refuses a signal (EPERM, ESRCH) is waited for no
// more; what is below it still is ours. Rounds go on while any of it lives,
// within limits.all; then what still lives is killed, looking again until a
// look finds nothing or limits.kill has passed. One inside its exec is not
// stopped while its mark cannot be read: it is looked at again until it
// shows whether it carries the mark, and ended with the rest if it still does
// not once limits.term is spent. Nothing is left stopped when it returns.
// Every look and reap ends at the bound. Whether none is left that is ours to
// end (one that refuses us is not), as a last look within the bound shows;
// false when it could not look at all of it.
bool end_inherited(InheritedEndLimits limits = {}, const ProcessFileOpener& open = open_process_file,
                   const SignalSender& send = send_signal);


}  // namespace qm::platform
