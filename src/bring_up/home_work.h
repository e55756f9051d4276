#pragma once
// The pieces of work on the home, as the owner (local_home.h) and the
// verbs that run them name them.

#include <string>

namespace qm::bring_up {

// A piece of work on the home. One runs at a time; while it runs, no backend
// runs from the data folder and starts asked for meanwhile wait for its end.
// `settle`: a wait for what a killed run left running on the home (its
// restore, say) before the folder is put right, whether the launch starts
// nothing or a start waits for it.
enum class HomeWork { backup, restore, export_home, import_home, erase, setup, settle };

// Where a test may hold a piece of work that stops the home, to act beside
// it: the backend stopped and the work about to begin; and the work over,
// its restart admitted and about to go.
enum class WorkMoment { home_stopped, before_restart };

// What the user reads when a verb finds `work` running.
std::string home_busy_text(HomeWork work);

// Why a piece of work could not begin.
struct WorkRefusal {
    enum class Kind { busy, held_elsewhere, failed };
    Kind kind = Kind::failed;
    std::string text;
};

}  // namespace qm::bring_up
