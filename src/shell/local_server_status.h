#pragma once
// The local server's status: the phase text, the status object the shell
// pages read (command local_server_status, event local-server://status) and
// the setup task's step event (local-server://step).
//
// The status object is built afresh for every call and every event from
// local-server.json, the phase, the resource folder, the backups folder and,
// for a home shared on the tailnet, the Tailscale client's state (asked of
// the reach room).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"

namespace qm::shell {

inline constexpr std::string_view status_event = "local-server://status";
inline constexpr std::string_view step_event = "local-server://step";

// A generic JSON object: its keys come out in ascending byte order.
using LocalServerStatus = nlohmann::json;

// The status object; {} when the application's folders cannot be resolved.
// Never fails. A failing home whose folder another process holds the lock of
// (another program runs a backend from it), or whose recorded backend, work
// child or claim names another program that still lives as its owner (the
// data folder's records, claim.pid, backend.pgid and work.pgid, carry
// "owner": {"pid", "start"}: the process id and start time of the program
// that started the child, or whose work stops the home), carries
// "heldElsewhere": true; every other status leaves the key out. While a piece of work runs on the
// home, "work" names it ("backup", "restore", "export", "import", "erase",
// "setup", or "settle" while a launch, or a start's own first step, waits
// for what a killed run left running on the home); otherwise the key is left
// out. A failing home carries why as "failure" ("launch", "log", "ended",
// "ownerKey", "stateBusy", "stateLock", "record", "store", "live", "erase",
// "disk", "readOnly", "configFull", "configReadOnly", "folderLock", "other")
// and the paths that cause names as "failureAt" (the backend's log; the owner
// key file; the state lock file; for "erase" the home here, then the erased
// folder's home in its way; for "disk" and "readOnly" the data folder, for
// "configFull" and "configReadOnly" the configuration folder, where the state
// files could not be locked or saved; where that folder could not be made,
// the nearest folder above it that is there, then the folder itself; for
// "folderLock" the data folder's lock file); other phases leave both out.
// Changed: the configuration folder's disk was told as "disk" and "readOnly"
// before "configFull" and "configReadOnly", and a folder that could not be
// made was named by the folder above it alone, with no second path.
// The verbs (start, stop and hold, restart, the work on the home) refused
// by a full or read-only disk answer with that folder's sentence of
// places_texts.h (folder_disk_full_text, folder_read_only_text,
// naming the same folder; where that folder could not be made,
// folder_unmade_disk_full_text, folder_unmade_read_only_text, naming it and
// the nearest folder above it that is there), never with the system's own text; a restart that
// could not save the state files, or whose data folder's disk is read-only,
// is refused so, before it stops anything (a full one lets it start, as the
// start empties backend.log), and so is a backup, restore, export or erase whose test write in the data
// folder the disk refuses (the erase then answers the sentence, not "move"),
// and a backup whose disk filled while it wrote.
// A restore a killed run left cut whose home was put back since a window was
// last told carries "putBack": {"at": milliseconds}; the key is left out
// otherwise. A failed copy to the copy folder since the last one made gives
// "problem": "copy" in "backups".
//
// Changed on the wire: a verb refused where its folder could not be made
// names that folder and the one it goes in, with a sentence of its own,
// instead of the folder above it alone in the folder's own sentence.
// Changed on the wire: the claim record claim.pid joined the records whose
// live owner makes "heldElsewhere" true (it names a program whose work, or
// restart, has stopped the home until it runs again).
LocalServerStatus build_local_server_status(const framework::App& app);

// The status as the local_server_status command answers a window: the same
// object, and the put-back item it carries is not carried again (that window
// shows it).
LocalServerStatus answer_local_server_status(const framework::App& app);

// The longest line of the locks table looked at; a longer one is skipped.
inline constexpr std::size_t locks_line_cap = 256;

// Whether a process other than this one holds the flock of `lock_file`, as
// the kernel's locks table tells (read rather than trying the lock, so that
// asking never takes it from under a start of this program or of the one
// that runs there). False when either cannot be read.
bool lock_held_elsewhere(const std::filesystem::path& lock_file,
                         const std::filesystem::path& locks_table = "/proc/locks");

// Builds the status with the home's phase as it is now and emits
// local-server://status with it to every window. Any thread. The home's
// owner calls it through its phase listener whenever the phase changes.
void emit_local_server_status(const framework::App& app);

// Emits local-server://step {"reason"?, "state", "step"} to every window.
void emit_local_server_step(const framework::App& app, std::string_view step, std::string_view state,
                            const std::optional<nlohmann::json>& reason = std::nullopt);

// Milliseconds since the Unix epoch on the application's clock; 0 before it.
std::uint64_t unix_millis(const framework::App& app);

}  // namespace qm::shell
