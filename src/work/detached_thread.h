#pragma once
// Work that runs on a thread of its own which nobody joins: the backend
// bring-up, the home move, the authorization poller of a live session and
// the connectors' start-up and supervisors. Each holds what it uses by shared
// ownership (an App handle, copies of the states it reads) and ends on its
// own; at exit the program tells them to stop (the application is exiting)
// and waits for them with drain_detached before it tears anything down.
//
// Every such thread starts here, so that what happens when one cannot start
// or fails is decided once:
// - a thread that cannot be made ends the process ("failed to spawn thread",
//   exit code 101): the work it was for would silently never happen;
// - an exception that escapes the work ends that thread only, with
//   "<name> panicked: <what>" (or "<name> panicked") on standard error. The
//   locks it held stay poisoned, which is how later work learns of it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/clock.h"

namespace qm::work {

void spawn_detached(std::string name, std::move_only_function<void()> body);

// How many threads started by spawn_detached have not ended yet. A thread
// counts as ended once its work, and everything the work held, is gone.
std::size_t detached_running();

// Waits until every thread started by spawn_detached has ended, at most
// `limit` as `clock` counts it; whether they all did. Returns as soon as the
// last one ends.
bool drain_detached(std::chrono::milliseconds limit, platform::Clock& clock = platform::system_clock());

}  // namespace qm::work
