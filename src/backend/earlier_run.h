#pragma once
// What a run of the program that was killed left in the data folder, put
// right before a backend runs from it again: the programs it left running on
// the home (backend_group.h), a restore cut after it set the old home aside,
// and what a piece of work left half made (a restore's or an import's
// unpacked copy, a backup archive or its copy cut short).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/backend_group.h"
#include "places/home_layout.h"

namespace qm::backend {

// The home a cut restore had set aside, moved back as `home`.
struct PutBack {
    fs::path from;  // where it was set aside
};

// What settling the data folder did that the user should learn of.
struct Settled {
    std::optional<PutBack> put_back;
};

// The beginning of the name of an archive copy this profile (its data folder
// on this computer) is still writing into the folder archives are copied to.
// That folder may be shared by other profiles, of this computer or of
// another on the same drive, each writing its own copies: the profile's mark
// (a hash of this computer's identity and the data folder) keeps their
// copies in progress apart.
std::string partial_copy_prefix(const places::HomeLayout& layout);

// The beginning of the name of a private folder in the data folder that a
// restore of this profile hands its archive over in: the hand-over prefix,
// the profile's mark and "-"; handing_folder_digits lower-case hex digits of
// its own follow. The mark keeps apart the folders of profiles that share a
// data folder (the same folder reached from another computer).
std::string handing_folder_prefix(const places::HomeLayout& layout);
inline constexpr std::size_t handing_folder_digits = 16;

// Removes a folder an archive was handed over in: its one entry when that
// is a regular file (never through a link), then the folder. A folder that
// holds anything else is no hand-over of this program's and stays as it is.
void remove_handing_folder(const fs::path& folder);

// Removes the archive copies cut short in `folder` (the folder archives are
// copied to) by this profile: regular files named with partial_copy_prefix,
// each judged and removed as the entry itself, never through a link. Another
// profile's copies, in progress or not, stay.
void remove_partial_copies(const fs::path& folder, const places::HomeLayout& layout);

// In this order: lets the work child an earlier run left finish (or ends
// it) and ends the backend it left, each with its group; then, when a
// restore's record says it found a home, there is no `home` now but that
// restore's unpacked home, and the home it set aside is there as a real
// folder, moves that one back as `home` (said in one line on standard error
// too); no other set-aside home is ever moved. Then removes the restores' and
// imports' unpacked copies, the backup archives cut short in the backups
// folder and this profile's copies cut short in `copy_to` (the folder
// archives are copied to, when there is one), the folders this profile's
// restores handed their archive over in (in the data folder only, each by
// remove_handing_folder), and the temporaries that writes of the run records (claim.pid, work.pgid,
// backend.pgid, erase-pending) cut short left. Fails only as end_earlier_groups does, and
// then leaves the folder as it is. Call it while this program holds the data
// folder's lock, taken free, before the backend starts. `waiting` as for
// end_earlier_groups.
std::expected<Settled, std::string> settle_data_folder(const places::HomeLayout& layout,
                                                       const std::optional<fs::path>& copy_to,
                                                       const EarlierRunCancel& cancelled = {},
                                                       EarlierRunLimits limits = {},
                                                       const EarlierRunWaiting& waiting = {});

}  // namespace qm::backend
