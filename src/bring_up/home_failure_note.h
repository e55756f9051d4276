#pragma once
// Why the local home is failing, as its owner keeps it. Below the owner
// (home_owner_private.h) and the failure's rules (home_failure.h), so that the
// owner needs nothing of how a failure is chosen or told.

#include <filesystem>
#include <vector>

#include "places/home_phase.h"

namespace qm::bring_up {

// Why the home is failing, while it is: the cause, and the files or folders
// the windows name with it (home_failure.cpp chooses them by the cause).
struct HomeFailureNote {
    places::HomeFailure why = places::HomeFailure::other;
    std::vector<std::filesystem::path> at{};
};

}  // namespace qm::bring_up
