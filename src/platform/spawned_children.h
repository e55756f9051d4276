#pragma once
// What spawn() has started and not reaped yet, and the process groups of the
// children it let run on (Child::detach()), for the code that looks after
// the children this process did not start itself: what it inherits as a
// subreaper (platform/subreaper.h).
//
// spawn() starts each child holding the record's lock, so a look at the
// record under that lock never takes a child that has just started, and is
// not written down yet, for one that was inherited.

#include <sys/types.h>

#include <mutex>

namespace qm::platform::spawned_children {

// Held across each start, and across every look at the record.
std::unique_lock<std::mutex> lock();

// With the lock held: a child spawn() has just started.
void started(pid_t child);
// With the lock held: whether `pid` is a child spawn() started and nobody reaped yet.
bool is_started(pid_t pid);
// With the lock held: whether `group` is led by a child that was let run on.
bool is_kept_group(pid_t group);

// Without the lock: the child was reaped by its Child.
void reaped(pid_t child);
// Without the lock: the child leading `group` was let run on; what it leaves
// in its group may outlive this program, as the child itself may. Kept for
// the life of the process: the group's id is not given out again while any
// process of the group is left.
void keep_group(pid_t group);

}  // namespace qm::platform::spawned_children
