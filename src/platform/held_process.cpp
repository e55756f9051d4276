/*
 * Waits for processes and signals them through pidfds, which poll reports as readable once the
 * process has ended. The single and the group waits both build pollfd entries and pass them to
 * any_ended_by, the one loop that turns a deadline into poll timeouts.
 */
#include "platform/held_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "platform/process_lookup.h"

namespace qm::platform {

namespace {

// Whether any of the pidfds shows its process ended by `deadline`; without one, at once.
bool any_ended_by(std::vector<pollfd> watches, std::optional<HeldProcess::Deadline> deadline) {
    for (;;) {
        std::int64_t wait_ms = 0;
        if (deadline) {
            // Rounded up: with 0.4 ms left, rounding down would give 0 and report the wait as over
            // before the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            // poll takes an int and waits without limit on a negative one, so a deadline already
            // past becomes 0, a single look.
            wait_ms = std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max());
        }
        const int ready = ::poll(watches.data(), watches.size(), static_cast<int>(wait_ms));
        if (ready >= 0) return ready > 0;
        // After a signal the time left is worked out anew, so interruptions do not lengthen the
        // wait.
        if (errno != EINTR) return false;
    }
}

pollfd watch(int pidfd) { return {.fd = pidfd, .events = POLLIN, .revents = 0}; }

}  // namespace

HeldProcess HeldProcess::open(pid_t pid) { return HeldProcess(pid, open_process_fd(pid)); }

bool HeldProcess::ended() const { return any_ended_by({watch(pidfd_.get())}, std::nullopt); }

bool HeldProcess::wait_until(Deadline deadline) const { return any_ended_by({watch(pidfd_.get())}, deadline); }

std::expected<void, OsError> HeldProcess::send(int signal) const {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) != 0) return std::unexpected(OsError::last());
    return {};
}

// If fcntl fails, the copy still carries the id but holds no process, so test it before use.
HeldProcess HeldProcess::duplicate() const {
    return HeldProcess(pid_, UniqueFd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0)));
}

bool wait_for_first(std::span<const HeldProcess* const> processes, HeldProcess::Deadline deadline) {
    std::vector<pollfd> watches;
    watches.reserve(processes.size());
    for (const HeldProcess* process : processes) watches.push_back(watch(process->pidfd_.get()));
    return any_ended_by(std::move(watches), deadline);
}

}  // namespace qm::platform
