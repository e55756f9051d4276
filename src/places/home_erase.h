#pragma once
// The file work of an erase, laid out so that the program killed at any step
// leaves a data folder the next run can read: the erased folder is made, a
// record naming it is written, the home's items move into it, both state
// files are saved, and the record goes last. Killed before the record, the
// home is as it was (with an empty erased folder beside it); killed after
// it, the erase was asked for for good and the next launch finishes it.
//
// While a record is there, or while the saved state says a home is
// installed and its folder is gone, no start makes a new empty home in its
// place (home_ready_to_start).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "places/home_layout.h"

namespace qm::places {

namespace fs = std::filesystem;

// A folder for this erase that no earlier erase uses: "erased-<seconds>", or
// with "-2", "-3", ... after it when an erase in the same second took that
// name. Renames there never replace what is already inside.
std::expected<fs::path, std::string> make_erased_folder(const fs::path& data_dir, std::uint64_t seconds);

// Records that the home is being erased into `folder` (inside the data
// folder), on disk before it answers.
std::expected<void, std::string> record_erase(const HomeLayout& layout, const fs::path& folder);

// The folder an unfinished erase moves the home to; none without a record,
// or when the record names no erased folder of the data folder.
std::optional<fs::path> unfinished_erase(const HomeLayout& layout);

// Removes the record once the erase is done, or undone.
bool forget_erase_record(const HomeLayout& layout);

// Moves `name` of the data folder into `folder`, never replacing anything
// there. False when there is nothing of that name (links followed).
std::expected<bool, std::string> move_into_erased(const HomeLayout& layout, const fs::path& folder,
                                                  std::string_view name);

// Moves the items `moved` back from `folder`, the last one first. False when
// one of them could not go back; the rest are still put back.
bool put_back_from_erased(const HomeLayout& layout, const fs::path& folder, std::span<const std::string_view> moved);

// An unfinished erase that cannot be finished: the folder it moves the home
// into holds a `home` already, and so does the data folder. Nothing of either
// is moved; the user decides which one stays. The erased folder, if so.
std::optional<fs::path> blocked_erase(const HomeLayout& layout);

// Why a start may not go on, and the sentence that says where the data is.
struct NotReady {
    std::string text;
    // An erase that cannot be finished, into this folder (see blocked_erase).
    std::optional<fs::path> blocked_erase;
};

// Refused while an erase is unfinished, or while the saved state says a home
// is installed and there is no home folder: a start then must not make a new
// empty home. A home never installed (a first setup's) starts as before.
std::expected<void, NotReady> home_ready_to_start(const HomeLayout& layout, const fs::path& state_dir);

}  // namespace qm::places
