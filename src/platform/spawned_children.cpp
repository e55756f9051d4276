#include "platform/spawned_children.h"

#include <set>

namespace qm::platform::spawned_children {

namespace {

struct Record {
    std::mutex mutex;
    // A multiset: a child's id may be given to the next child before the
    // first one's reaping is written down.
    std::multiset<pid_t> started;
    std::set<pid_t> kept_groups;
};

// Never destroyed: a child may be reaped by a detached thread while the
// process's statics are torn down.
Record& record() {
    static auto* shared = new Record;
    return *shared;
}

}  // namespace

std::unique_lock<std::mutex> lock() { return std::unique_lock(record().mutex); }

void started(pid_t child) { record().started.insert(child); }

bool is_started(pid_t pid) { return record().started.contains(pid); }

bool is_kept_group(pid_t group) { return record().kept_groups.contains(group); }

void reaped(pid_t child) {
    auto held = lock();
    auto& started = record().started;
    if (const auto it = started.find(child); it != started.end()) started.erase(it);
}

void keep_group(pid_t group) {
    auto held = lock();
    record().kept_groups.insert(group);
}

}  // namespace qm::platform::spawned_children
