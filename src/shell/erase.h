#pragma once
// Taking the local home out of service: the backend stops, the home folder,
// the owner key and the port file move aside into "<data>/erased-<seconds>"
// (nothing is deleted), the home is forgotten in both state files, the live
// window closes and the welcome window comes up in owner mode.
//
// An erase is recorded before its first move (places/home_erase.h): one that
// fails part-way puts back what it moved, and one that a kill cut short is
// finished at the next launch, before anything else takes the home.

#include <expected>
#include <string>

#include "framework/app.h"

namespace qm::shell {

// local_server_erase: the erased folder's path. Any thread; the welcome
// window is brought back on the main thread. Refused with "held" while
// another program uses the folder, and with the disk's own sentence (naming
// the data folder) while its disk refuses a write as read-only or full, in
// both cases before anything stops; once the home is stopped, a failure that
// leaves it not erased answers "move" (what was moved went back), leaves the
// phase "stopped" and the saved wish as it was; one that could not put back
// what it moved answers "unfinished" and stays recorded. Asked while an erase
// is recorded, it finishes that one into its folder (as the next launch
// would) and answers that folder, or, when that cannot be done either,
// answers "unfinished" again, having moved nothing.
std::expected<std::string, std::string> erase_local_server(const framework::App& app);

// At launch, before any window opens: when the last run left an erase
// unfinished, finishes it on the home's lane of verbs (so it claims the home
// before any verb a window asks for) and answers true; the welcome window then
// comes back in owner mode, saying where the data went. A failure is written
// to standard error and the erase stays recorded. One that cannot be finished
// (blocked_erase) is not tried: the home is left failing, saying why, and
// the answer is false, so the launch goes on as the saved state says.
bool finish_unfinished_erase_later(const framework::App& app);

}  // namespace qm::shell
