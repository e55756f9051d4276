#pragma once
// What the exit lets run on: the environment variable that marks a child let
// run on at exit (see subreaper.h), how a process shows it, and the sessions
// and groups a marked process led, whose members are let run on after it.
// The mark's value is the run's own, so no other program's mark, nor an
// earlier run's, counts; spawn() never passes on a mark inherited from
// whoever started us. Below process.cpp, so that starting a process never
// reaches up to the exit's code.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_lookup.h"
#include "platform/process_tree.h"
#include "platform/unique_fd.h"

namespace qm::platform {

inline constexpr std::string_view let_run_variable = "QUILLMAR_LET_RUN";

// This run's mark: drawn once, so that no other program or earlier run can have it.
const std::string& let_run_value();

// How the exit opens a process's files under /proc to read its mark (the
// system's; a test shows a process as it shows inside its exec).
using ProcessFileOpener = std::function<UniqueFd(pid_t pid, const char* name)>;

// What a process shows of this run's mark in the environment it started with.
enum class LetRunMark {
    carried,
    absent,
    // Inside its exec: the new program's command line and environment are
    // not set up yet, so it cannot be told.
    not_yet_readable,
};
LetRunMark read_let_run_mark(pid_t pid, const ProcessFileOpener& open = open_process_file);

// Notes the sessions and groups that a marked process of our tree leads, down
// to any depth, each with its leader's start, reading marks through `open`:
// what stays in one once its leader has ended was started by what we let run
// on, and is let run on too, until a process with another start leads a
// session or group of that id. A leader is noted as soon as a look or a reap
// reads its mark, or spawn() starts it with the mark: once it has ended, its
// mark can no longer be read.
void note_let_run_leaders(const ProcessFileOpener& open = open_process_file);

// The same, for the processes below `tops` (not those themselves), as
// `processes` lists them.
void note_let_run_leaders_below(const std::vector<pid_t>& tops, Processes& processes, const ProcessFileOpener& open);

// A process that carries the mark (a child spawn() has just started with it,
// or one whose mark was read once its exec ended): when it leads its session
// or group, they are noted from then on, however soon it ends.
void note_let_run_marked(pid_t pid);

// A process that leads its session or group: noted when it carries the mark;
// otherwise a note of that id taken of an earlier leader goes, as the id now
// names another session or group.
void note_let_run_leader(pid_t pid, const ProcessStat& stat, bool marked);

// Whether the process is in a session or group a marked process led, and no
// other process has led since.
bool in_let_run_session_or_group(const ProcessStat& stat);

}  // namespace qm::platform
