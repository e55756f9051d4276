#pragma once
// What a run of the program that was killed left in the data folder, put
// right before a backend runs from it again: the programs it left running on
// the home (backend_group.h), a restore cut between setting the old home
// aside and moving the restored one in, and a backup archive cut short.

#include <expected>
#include <string>

#include "backend/backend_group.h"
#include "places/home_layout.h"

namespace qm::backend {

// In this order: lets the work child an earlier run left finish (or ends
// it) and ends the backend it left, each with its group; then, when there is
// no `home` but a restore's unpacked home and the home it set aside, moves
// the newest set-aside home back as `home` (said in one line on standard
// error) and removes what the restore had unpacked; and removes the backup
// archives cut short. Fails only as end_earlier_groups does, and then leaves
// the folder as it is. Call it while this program holds the data folder's
// lock, taken free, before the backend starts.
std::expected<void, std::string> settle_data_folder(const places::HomeLayout& layout,
                                                    const EarlierRunCancel& cancelled = {},
                                                    EarlierRunLimits limits = {});

}  // namespace qm::backend
