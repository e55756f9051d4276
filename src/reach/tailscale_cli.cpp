/*
 * Locates the client and runs it to its end, collecting what it prints. A run alternates between
 * pumping output and checking, in this order, for too much output, the program's end, a stop
 * request and the time limit. Leaving the loop early drops the process and gives no result.
 */
#include "reach/tailscale_cli.h"

#include <cstdlib>
#include <system_error>

#include "places/tool_search.h"
#include "platform/clock.h"
#include "reach/cli_process.h"

namespace qm::reach {

std::optional<fs::path> find_tailscale_cli(const TailscaleAccess& access) {
    std::optional<fs::path> home;
    if (const char* value = std::getenv("HOME")) home = fs::path(value);
    if (auto found = places::tool_search_path("tailscale", home)) return found;
    const fs::path bundled = access.app_folder / "Contents" / "MacOS" / "Tailscale";
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as absent instead of throwing.
    if (fs::is_regular_file(bundled, ec)) return bundled;
    return std::nullopt;
}

bool tailscale_app_exists(const TailscaleAccess& access) {
    std::error_code ec;
    return fs::is_directory(access.app_folder, ec);
}

std::optional<CliRun> run_tailscale_cli(const TailscaleAccess& access, const std::vector<std::string>& args,
                                        milliseconds limit, const StopCheck& stop) {
    const auto program = find_tailscale_cli(access);
    if (!program) return std::nullopt;
    auto process = CliProcess::start(*program, args);
    if (!process) return std::nullopt;

    std::string out, err;
    bool too_much = false;
    const auto collect = [&](platform::OutputStream stream, std::string_view piece) {
        // Counts both streams together and refuses the whole piece that would pass 33554432 bytes.
        if (out.size() + err.size() + piece.size() > max_run_output) {
            too_much = true;
            return;
        }
        (stream == platform::OutputStream::out ? out : err).append(piece);
    };

    auto& clock = access.runs_clock();
    const auto started = clock.monotonic_now();
    for (;;) {
        process->pump(access.timings.run_poll, collect);
        if (too_much) break;
        const auto ended = process->ended();
        if (!ended) break;
        // Comes before the stop check and the limit, so a program that has ended is judged by its
        // own result.
        if (*ended) {
            auto status = process->finish(clock, access.timings.drain_limit, collect);
            // finish() passes the remaining output through `collect`, so the size limit can be
            // crossed here too. A failing exit code still gives a CliRun, with success false.
            if (!status || too_much) return std::nullopt;
            return CliRun{.success = status->success(), .output = std::move(out) + err};
        }
        if (stop && stop()) break;
        if (clock.monotonic_now() - started >= limit) break;
    }
    return std::nullopt;  // dropping the process kills its group and reaps it
}

}  // namespace qm::reach
