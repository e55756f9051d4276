#pragma once
// One running Tailscale program: started in a process group of its own with
// both output pipes read together by the caller, in turns that never block
// for longer than asked.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_output.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace qm::reach {

class CliProcess {
public:
    using OnPiece = platform::ChildOutputPipes::OnPiece;

    // Starts the program with `args`, the application's environment plus
    // TAILSCALE_BE_CLI=1, standard input on the null device, both outputs on
    // pipes. Fails with the system's text.
    static std::expected<CliProcess, std::string> start(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args);

    // Dropping a CliProcess kills the group and reaps the program if that
    // has not happened yet (the Child does it).
    CliProcess(CliProcess&&) = default;

    // Waits up to `wait` for output and hands what arrived to on_piece. A
    // stream that fails to read counts as ended.
    void pump(std::chrono::milliseconds wait, const OnPiece& on_piece);

    // Whether the program has ended, leaving it unreaped; the system's error
    // when the question fails.
    std::expected<bool, platform::OsError> ended();

    // Once it has ended: kills whatever is left in its group, reads the pipes
    // to their end (for at most drain_limit, in case a process that left the
    // group holds one, counted on `clock`), and reaps it.
    std::expected<platform::ExitStatus, platform::OsError> finish(platform::Clock& clock,
                                                                  std::chrono::milliseconds drain_limit,
                                                                  const OnPiece& on_piece);

private:
    explicit CliProcess(platform::Child child);

    platform::Child child_;
    platform::ChildOutputPipes pipes_;
};

}  // namespace qm::reach
