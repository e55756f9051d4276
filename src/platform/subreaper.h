#pragma once
// This program as the subreaper of what it starts: whatever a child of ours,
// or a child of one, leaves running when it ends (a helper started in a
// session of its own, a double-forked one) becomes this program's child
// instead of init's, so that it can be reaped here and ended at exit.
//
// Never taken for inherited: a child spawn() started (its Child reaps it),
// anything in this program's own process group (a library's children, which
// it waits for itself), and, for ending, anything in the group of a child
// that was let run on (Child::detach(): an installer, an opened file's
// program, which may outlive us).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "platform/os_error.h"

namespace qm::platform {

// Makes this process the subreaper of its descendants. Call once, early,
// before any child starts.
std::expected<void, OsError> become_subreaper();

// Whether this process is a subreaper.
bool is_subreaper();

// Reaps the inherited children that have ended; how many.
std::size_t reap_inherited();

// How long inherited processes get to end after SIGTERM, and after SIGKILL.
struct InheritedEndLimits {
    std::chrono::milliseconds term{1000};
    std::chrono::milliseconds kill{1000};
};

// At exit: ends the live inherited children with their process groups
// (SIGTERM, then SIGKILL after limits.term), and in turn what they leave to
// us as they end, and reaps them. Whether none is left.
bool end_inherited(InheritedEndLimits limits = {});


}  // namespace qm::platform
