#pragma once
// Why the local home is failing, and leaving it failing: the cause and the
// files or folders the windows name with it. The owner keeps the note
// (home_owner.cpp); the verbs and the bring-up report it.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "places/home_layout.h"
#include "places/home_phase.h"
#include "platform/files.h"

namespace qm::bring_up {

// Why the home is failing, while it is: the cause, and the files or folders
// the windows name with it.
struct HomeFailureNote {
    places::HomeFailure why = places::HomeFailure::other;
    std::vector<std::filesystem::path> at;
};
std::optional<HomeFailureNote> home_failure(const framework::App& app);

// The cause a write of a start's on the data folder names when the system
// refused it with `error`: the disk's own where the disk is full or mounted
// read-only (whichever file it was, the user has to free or remount the
// disk), `otherwise` for every other refusal.
constexpr places::HomeFailure failure_for_write_error(int error, places::HomeFailure otherwise) {
    switch (error) {
        case ENOSPC:
        case EDQUOT: return places::HomeFailure::disk;
        case EROFS: return places::HomeFailure::read_only;
        default: return otherwise;
    }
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

// Leaves the home failing for `note`, unless a start or a verb moved it on
// since `generation` (when given): the phase listeners hear of it, and
// `text`, the sentence in the program's own language, goes to the end of
// the backend's log, where the diagnostics show it (unless `to_log` is false:
// the folder, and its log, belong to another program then). Whether it did:
// false when the home had moved on.
bool report_home_failing(const framework::App& app, HomeFailureNote note, std::string_view text,
                         std::optional<std::uint64_t> generation = std::nullopt, bool to_log = true);

}  // namespace qm::bring_up
