#include "platform/child_output.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/os_error.h"

namespace qm::platform {

std::expected<void, std::string> drain_child_output(Child& child,
                                                    const std::function<void(std::string_view)>& on_stdout) {
    std::array<UniqueFd, 2> pipes{child.take_stdout(), child.take_stderr()};
    std::array<char, 16384> chunk;
    while (pipes[0] || pipes[1]) {
        std::array<pollfd, 2> watch{};
        for (std::size_t i = 0; i < pipes.size(); ++i)
            watch[i] = pollfd{.fd = pipes[i] ? pipes[i].get() : -1, .events = POLLIN, .revents = 0};
        if (::poll(watch.data(), watch.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error_text());
        }
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (!pipes[i] || watch[i].revents == 0) continue;
            const ssize_t got = ::read(pipes[i].get(), chunk.data(), chunk.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) return std::unexpected(last_os_error_text());
            if (got == 0) {
                pipes[i].reset();
                continue;
            }
            if (i == 0) on_stdout(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        }
    }
    return {};
}

}  // namespace qm::platform
