#pragma once
// External programs that work on the home runs (the runtime's sub-commands,
// the backup's tar), and the exit that ends them. Each piece of work takes a
// Run for as long as it starts such programs and records what they did; the
// exit refuses new runs and new children, kills every child of a running
// Run together with its process group, and waits, within a bound, for the
// runs to end. A child killed so ends in failure, so the work records it as
// not done, and the program leaves nothing of it running.
//
// The application keeps one ChildWork as a managed state.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace qm::work {

// Why a child was not started: the exit had begun.
inline constexpr std::string_view exit_under_way = "the application is exiting";

// Where a test may hold a piece of work, to end the program there or act
// beside it: the child started but held before it runs anything, with what
// had to come first done; the child just let go; or the child's record gone
// once the work has let go of it (told by whoever keeps the record).
enum class ChildMoment { held, let_go, record_gone };
using ChildHold = std::function<void(ChildMoment, pid_t)>;

class ChildWork {
public:
    class Run;

    // For tests: called on the work's thread at each moment of every child a
    // run starts from now on. Set it before any run begins.
    void hold_children(ChildHold hold);
    // For tests: called on the work's thread once the record of a child is
    // gone (ChildMoment::record_gone), by whoever keeps the record. Set it
    // before any run begins.
    void hold_records(ChildHold hold);

    // A run for one piece of work; none once the exit has begun.
    std::optional<Run> begin();

    // At exit: no run or child starts from now on; every child of a running
    // run is killed with its group. Waits until every run has ended, at most
    // `limit`; whether they all did.
    bool end_all(std::chrono::milliseconds limit);

    // Whether end_all was called.
    bool ended() const;

private:
    mutable std::mutex m_;
    std::condition_variable runs_ended_;
    bool ended_ = false;
    std::uint64_t next_run_ = 1;
    ChildHold hold_;
    ChildHold record_hold_;
    std::map<std::uint64_t, std::vector<platform::Child::Killer>> runs_;
};

// One piece of work's use of ChildWork: it counts as running until it is
// destroyed. A Run made with no ChildWork starts its children like
// platform::spawn and nobody ends them at exit.
class ChildWork::Run {
public:
    Run() = default;
    Run(Run&& other) noexcept;
    Run& operator=(Run&&) = delete;
    ~Run();

    // Starts the command (which should lead a process group of its own, so
    // that what it starts goes with it). Refused with exit_under_way once
    // the exit has begun.
    std::expected<platform::Child, std::string> spawn(const platform::Command& command);

    // What must be done before a child may act (given its process id); a
    // failure keeps the child from running anything.
    using BeforeStart = std::function<std::expected<void, std::string>(pid_t)>;
    // As spawn(), but the child runs nothing of the command until
    // `before_start` has succeeded; otherwise it ends without running it and
    // the failure is returned.
    std::expected<platform::Child, std::string> spawn(const platform::Command& command,
                                                      const BeforeStart& before_start);

    // The tests' hold of this run's children's records (none unless one was set).
    ChildHold record_hold() const;

private:
    friend class ChildWork;
    Run(ChildWork& owner, std::uint64_t id) : owner_(&owner), id_(id) {}
    ChildWork* owner_ = nullptr;
    std::uint64_t id_ = 0;
};

}  // namespace qm::work
