#pragma once
// Our tree of processes as /proc shows it, for the code that looks after
// what this program inherits as a subreaper (platform/subreaper.h), and the
// lock that lets one look at it at a time.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace qm::platform {

// One look at a time: an inherited child is reaped only under it.
std::mutex& looking();

// Each process's children, as /proc shows them when first asked for: listed
// only for the processes a look goes below, and just before it does, and
// only by id: each is read as the look reaches it, so that what it reads is
// fresh however many other processes the system runs or have ended.
class Processes {
public:
    using SteadyClock = std::chrono::steady_clock;

    // How a look lists them: fresh for each process as it goes below it, or
    // all at once. The system's list of a process's children may miss one
    // that moved while it was read: only reading every process is sure.
    enum class Reading { as_it_goes, every_process };

    // Reading every process stops at `deadline`, leaving them read in part.
    explicit Processes(Reading reading, SteadyClock::time_point deadline = SteadyClock::time_point::max());

    // Whether reading every process stopped at the deadline.
    bool read_in_part() const { return read_in_part_; }

    // Live or ended (not reaped yet); each may have moved on since.
    const std::vector<pid_t>& children(pid_t parent);

private:
    void scan_all();

    SteadyClock::time_point deadline_;
    std::set<pid_t> read_;
    bool scanned_ = false;
    bool read_in_part_ = false;
    std::map<pid_t, std::vector<pid_t>> children_;
};

}  // namespace qm::platform
