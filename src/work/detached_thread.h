#pragma once
// Work that runs on a thread of its own which nobody joins: the backend
// bring-up, the home move and the authorization poller of a live session.
// Each holds what it uses by shared ownership (an App handle, copies of the
// states it reads) and ends on its own, or with the process.
//
// Every such thread starts here, so that what happens when one cannot start
// or fails is decided once:
// - a thread that cannot be made ends the process ("failed to spawn thread",
//   exit code 101): the work it was for would silently never happen;
// - an exception that escapes the work ends that thread only, with
//   "<name> panicked: <what>" (or "<name> panicked") on standard error. The
//   locks it held stay poisoned, which is how later work learns of it.

#include <functional>
#include <string>

namespace qm::work {

void spawn_detached(std::string name, std::move_only_function<void()> body);

}  // namespace qm::work
