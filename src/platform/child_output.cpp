/*
 * Reads a child's two output pipes from one thread by polling them together with a descriptor that
 * reports the process's end. pump does one round: a wait, then at most one read from each ready
 * pipe. drain_child_output repeats such rounds until both pipes have closed, asking after each one
 * whether the child has ended. Once it has, the group is killed and a deadline replaces the
 * open-ended waits.
 */
#include "platform/child_output.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <thread>

#include "platform/os_error.h"

namespace qm::platform {

namespace {

// A descriptor that becomes readable when the process ends; none where the
// system has no such thing.
UniqueFd process_exit_fd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

}  // namespace

// tells_exit_ keeps the answer separately because exit_ is closed after its first report. It is
// declared after exit_, so exit_ is already set when it is read here.
ChildOutputPipes::ChildOutputPipes(Child& child)
    : out_(child.take_stdout()), err_(child.take_stderr()), exit_(process_exit_fd(child.id())),
      tells_exit_(static_cast<bool>(exit_)) {}

void ChildOutputPipes::close() {
    out_.reset();
    err_.reset();
    exit_.reset();
}

std::expected<void, std::string> ChildOutputPipes::pump(std::chrono::milliseconds timeout, const OnPiece& on_piece) {
    // With nothing left to poll, a positive timeout is still slept out, so a looping caller does
    // not spin; a negative one returns at once.
    if (!open() && !exit_) {
        if (timeout.count() > 0) std::this_thread::sleep_for(timeout);
        return {};
    }
    std::array<UniqueFd*, 3> watched{&out_, &err_, &exit_};
    std::array<pollfd, 3> watch{};
    // poll skips negative descriptors, so a closed pipe keeps its slot and the indexes here still
    // match those of `pipes` below.
    for (std::size_t i = 0; i < watched.size(); ++i)
        watch[i] = pollfd{.fd = *watched[i] ? watched[i]->get() : -1, .events = POLLIN, .revents = 0};
    const int wait_ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
    if (::poll(watch.data(), watch.size(), wait_ms) < 0) {
        // An interrupted wait counts as a round in which nothing arrived.
        if (errno == EINTR) return {};
        // The text is taken before close(), which may change errno.
        const std::string error = last_os_error_text();
        close();
        return std::unexpected(error);
    }
    // An ended process stays readable, so keeping this descriptor would make every later poll
    // return at once.
    if (watch[2].revents != 0) exit_.reset();
    std::array<UniqueFd*, 2> pipes{&out_, &err_};
    std::array<char, 16384> chunk;
    std::expected<void, std::string> result;
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        // Any event counts, not just POLLIN: a hang-up is reported unasked, and the read then
        // finds the end of the pipe.
        if (!*pipes[i] || watch[i].revents == 0) continue;
        const ssize_t got = ::read(pipes[i]->get(), chunk.data(), chunk.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) {
            result = std::unexpected(last_os_error_text());
            pipes[i]->reset();
            continue;
        }
        if (got == 0) {
            pipes[i]->reset();
            continue;
        }
        on_piece(i == 0 ? OutputStream::out : OutputStream::err,
                 std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
    return result;
}

std::expected<void, std::string> drain_child_output(Child& child,
                                                    const std::function<void(std::string_view)>& on_stdout,
                                                    std::chrono::milliseconds after_end) {
    using Steady = std::chrono::steady_clock;
    // Without word of the child's end from the system, ask now and then.
    constexpr std::chrono::milliseconds ask_interval{50};
    // At the limit, what is already in the pipes is still read, but a writer
    // outside the group does not keep us here by writing on.
    constexpr int last_reads = 64;
    ChildOutputPipes pipes(child);
    std::optional<Steady::time_point> give_up;
    int late_reads = 0;
    while (pipes.open()) {
        std::chrono::milliseconds wait = pipes.tells_exit() ? std::chrono::milliseconds(-1) : ask_interval;
        bool late = false;
        if (give_up) {
            // Rounding up keeps the wait above zero until the deadline has really passed: 0.4 ms
            // left becomes 1 ms, not 0.
            wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(*give_up - Steady::now()),
                            std::chrono::milliseconds(0));
            late = wait.count() == 0;
        }
        bool arrived = false;
        auto pumped = pipes.pump(wait, [&](OutputStream stream, std::string_view piece) {
            arrived = true;
            if (stream == OutputStream::out) on_stdout(piece);
        });
        if (!pumped) return pumped;
        // Past the deadline, the first round without output ends the loop, and so does the 64th
        // with it: at most 64 x 16384 bytes, 1 MiB, from each pipe.
        if (late && (!arrived || ++late_reads >= last_reads)) break;
        if (give_up) continue;
        auto ended = child.has_ended();
        if (!ended) return std::unexpected(ended.error().text());
        if (*ended) {
            // What the child wrote stays readable; what it left running goes.
            (void)child.kill();
            give_up = Steady::now() + after_end;
        }
    }
    pipes.close();
    return {};
}

}  // namespace qm::platform
