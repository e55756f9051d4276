#pragma once
// Why the local home is failing, and leaving it failing: the cause and the
// files or folders the windows name with it (home_failure.cpp chooses them,
// one rule for every cause). The owner keeps the note (home_owner.cpp); the
// verbs and the bring-up report it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bring_up/home_failure_note.h"
#include "framework/app.h"
#include "places/home_layout.h"
#include "places/disk_rule.h"
#include "places/home_phase.h"
#include "platform/files.h"

namespace qm::bring_up {

std::optional<HomeFailureNote> home_failure(const framework::App& app);

// The cause a write of a start's into the data folder names when the system
// refused it with `error`: the disk's own where the disk is full or mounted
// read-only (whichever file it was, the user has to free or remount the disk;
// the rule of places/disk_rule.h), `otherwise` for every other refusal. The
// configuration folder's disk has causes of its own (running_home.cpp).
constexpr places::HomeFailure disk_failure(places::DiskRefusal refusal) {
    return refusal == places::DiskRefusal::full ? places::HomeFailure::disk : places::HomeFailure::read_only;
}
constexpr places::HomeFailure failure_for_write_error(int error, places::HomeFailure otherwise) {
    const auto refusal = places::disk_refusal(error);
    return refusal ? disk_failure(*refusal) : otherwise;
}

// Why this program could not take the data folder's lock, when no other
// program holds it (the lock file is a link, a folder, a pipe..., or the
// disk refused it): the cause with what it names, and the sentence that
// says so, naming the lock file, never the system's own text.
struct FolderLockRefusal {
    HomeFailureNote note;
    std::string text;
};
FolderLockRefusal folder_lock_refusal(const platform::FileLock::Error& error, const places::HomeLayout& layout);

// The note a failing home is left with for `note`, with what it names chosen
// by its cause: the disk's own causes (a full or read-only disk) name the
// folder whose disk it is, the data folder's or the configuration folder's
// (where that folder could not be made, the folder above it that is there,
// then the folder itself); the log, the owner key, the state lock and
// the data folder's lock name their file; an unfinished erase keeps what it
// was given (the home and the erased folder's home in its way); the rest name
// nothing. A backend that did not come up or ended on its own while the data
// folder's disk has less than 1 MiB or no inode left is told as the full
// disk, its likely cause. Every failure goes through here before it is kept.
HomeFailureNote failure_as_told(const framework::App& app, HomeFailureNote note);

// Leaves the home failing for `note`, unless a start or a verb moved it on
// since `generation` (when given): the phase listeners hear of it, and
// `text`, the sentence in the program's own language, goes to the end of
// the backend's log, where the diagnostics show it (unless `to_log` is false:
// the folder, and its log, belong to another program then). Whether it did:
// false when the home had moved on.
bool report_home_failing(const framework::App& app, HomeFailureNote note, std::string_view text,
                         std::optional<std::uint64_t> generation = std::nullopt, bool to_log = true);

}  // namespace qm::bring_up
