#include "framework/headless/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace qm::framework::headless {

namespace {

constexpr std::array<int, 3> quit_signal_numbers{SIGTERM, SIGHUP, SIGINT};

// The pipe the handler writes to. Made once and never closed: a handler
// that runs late must not write to a descriptor number given out again.
struct SignalPipe {
    int read = -1;
    int write = -1;
};

const SignalPipe& signal_pipe() {
    static const SignalPipe made = [] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make the signal pipe");
        return SignalPipe{ends[0], ends[1]};
    }();
    return made;
}

std::atomic<int> handler_fd{-1};

void on_quit_signal(int) {
    const int saved = errno;
    const char byte = 'q';
    // A full pipe already says that a signal came.
    (void)!::write(handler_fd.load(std::memory_order_relaxed), &byte, 1);
    errno = saved;
}

std::array<struct sigaction, quit_signal_numbers.size()> actions_before{};

}  // namespace

QuitSignalWatch::QuitSignalWatch() {
    handler_fd = signal_pipe().write;
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < quit_signal_numbers.size(); ++i) ::sigaction(quit_signal_numbers[i], &action, &actions_before[i]);
}

QuitSignalWatch::~QuitSignalWatch() {
    for (std::size_t i = 0; i < quit_signal_numbers.size(); ++i) ::sigaction(quit_signal_numbers[i], &actions_before[i], nullptr);
    (void)take();
}

int QuitSignalWatch::fd() const { return signal_pipe().read; }

bool QuitSignalWatch::take() {
    bool came = false;
    char bytes[64];
    for (;;) {
        const ssize_t got = ::read(signal_pipe().read, bytes, sizeof bytes);
        if (got > 0) {
            came = true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return came;
    }
}

}  // namespace qm::framework::headless
