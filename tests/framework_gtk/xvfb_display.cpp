#include "xvfb_display.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "framework/opener.h"

namespace qm::framework::testing {

std::expected<XvfbDisplay, std::string> XvfbDisplay::start(std::chrono::milliseconds timeout) {
    auto program = find_on_path("Xvfb");
    if (!program) return std::unexpected("Xvfb is not installed (Debian package xvfb)");
    qm::platform::Command command(*program);
    command.args({"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"})
        .stdin_to(qm::platform::Stdio::null())
        .stdout_to(qm::platform::Stdio::pipe())
        .stderr_to(qm::platform::Stdio::null())
        // With what it starts itself (a keymap compiler for each client), ended as one.
        .new_session();
    auto child = qm::platform::spawn(command);
    if (!child) return std::unexpected("cannot start Xvfb: " + child.error());
    auto out = child->take_stdout();

    // Xvfb writes the display number and a line feed once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (number.empty() || number.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected("Xvfb gave no display number in time");
        pollfd p{out.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[16];
        const ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n <= 0) return std::unexpected("Xvfb ended before giving a display number");
        number.append(buf, static_cast<std::size_t>(n));
    }
    number.pop_back();
    const std::string display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    return XvfbDisplay(std::move(*child), display);
}

XvfbDisplay::~XvfbDisplay() {
    // The group first: a keymap compiler Xvfb still runs would outlive it.
    // Then the child's handle kills and reaps Xvfb itself.
    if (child_) ::kill(-static_cast<pid_t>(child_->id()), SIGKILL);
}

}  // namespace qm::framework::testing
