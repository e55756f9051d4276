#pragma once
// A process held by a pidfd: while the pidfd is open its id is not given
// out again, so every wait and every signal reaches this process and no
// other, whoever has its id once it is gone.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <span>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace qm::platform {

class HeldProcess {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    HeldProcess() = default;
    HeldProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    // The process with that id now; invalid when there is none.
    static HeldProcess open(pid_t pid);

    pid_t id() const { return pid_; }
    explicit operator bool() const { return static_cast<bool>(pidfd_); }

    // Whether it has ended (reaped or not).
    bool ended() const;
    // Whether it has ended by `deadline`, waiting until then at most.
    bool wait_until(Deadline deadline) const;
    // To this process only; the system's answer (EPERM for one we may not
    // signal, ESRCH once it has ended).
    std::expected<void, OsError> send(int signal) const;
    // A second hold on the same process.
    HeldProcess duplicate() const;

    friend bool wait_for_first(std::span<const HeldProcess* const> processes, Deadline deadline);

private:
    pid_t pid_ = 0;
    UniqueFd pidfd_;
};

// Waits until one of `processes` has ended, or `deadline` passes; whether
// one has. One not held (invalid) never shows ended: with none held it is a
// wait until `deadline`.
bool wait_for_first(std::span<const HeldProcess* const> processes, HeldProcess::Deadline deadline);

}  // namespace qm::platform
