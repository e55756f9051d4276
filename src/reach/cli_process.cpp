#include "reach/cli_process.h"

#include <utility>

#include "platform/clock.h"

namespace qm::reach {

std::expected<CliProcess, std::string> CliProcess::start(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) {
    platform::Command command(program);
    command.args(args)
        .env_set("TAILSCALE_BE_CLI", "1")
        .stdin_to(platform::Stdio::null())
        .stdout_to(platform::Stdio::pipe())
        .stderr_to(platform::Stdio::pipe())
        .new_session();
    auto child = platform::spawn(command);
    if (!child) return std::unexpected(child.error());
    return CliProcess(std::move(*child));
}

CliProcess::CliProcess(platform::Child child) : child_(std::move(child)), pipes_(child_) {}

void CliProcess::pump(std::chrono::milliseconds wait, const OnPiece& on_piece) {
    // A stream that cannot be read has ended as far as we are concerned; the
    // pipes close themselves on a failure.
    (void)pipes_.pump(wait, on_piece);
}

std::expected<bool, platform::OsError> CliProcess::ended() { return child_.has_ended(); }

std::expected<platform::ExitStatus, platform::OsError> CliProcess::finish(platform::Clock& clock,
                                                                          std::chrono::milliseconds drain_limit,
                                                                          const OnPiece& on_piece) {
    // What the program's own helpers still hold open goes with them; what they
    // wrote stays readable in the pipes.
    (void)child_.kill();
    const auto give_up = clock.monotonic_now() + drain_limit;
    while (pipes_.open()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock.monotonic_now());
        if (left.count() <= 0) break;
        pump(left, on_piece);
    }
    pipes_.close();
    return child_.wait();
}

}  // namespace qm::reach
