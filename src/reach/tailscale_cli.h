#pragma once
// Finding and running the Tailscale command-line program.
//
// A run starts the program from its path with an argument vector (never a
// shell), the application's environment plus TAILSCALE_BE_CLI=1, standard
// input on the null device and both output streams on pipes that are read
// together. The program leads a process group of its own: at the time limit,
// on a stop request, and once it has ended, the whole group is killed, so a
// helper it left behind holding a pipe cannot keep the run going. The program
// itself is reaped once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace qm::reach {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The limits and poll intervals of the runs; tests shorten them.
struct TailscaleTimings {
    milliseconds status_limit{3000};         // status --json
    milliseconds serve_status_limit{3000};   // serve status --json
    milliseconds run_poll{50};               // how often a plain run looks at the program
    milliseconds publish_limit{30'000};      // serve --bg, counted from its start
    milliseconds approval_limit{600'000};    // serve --bg once an approval address was seen
    milliseconds publish_poll{200};          // how often a publishing run looks at the program
    milliseconds off_limit{30'000};          // serve --https=P off
    // After the program ended: how long its pipes may stay open (held by a
    // process that left its group) before the run stops reading them.
    milliseconds drain_limit{2000};
};

// Where the program is looked for besides the tool search path, and the limits.
struct TailscaleAccess {
    // The desktop app's folder; the program inside it is the last resort, and
    // its presence is reported as `app`.
    fs::path app_folder = "/Applications/Tailscale.app";
    TailscaleTimings timings;
    // What the limits are counted on; none: the real clock.
    std::shared_ptr<platform::Clock> clock{};

    platform::Clock& runs_clock() const { return clock ? *clock : platform::system_clock(); }
};

// More output than this from one plain run makes the run count as failed.
inline constexpr std::size_t max_run_output = 32u << 20;

// The program: "tailscale" on the tool search path (with HOME as the home
// folder when set), else the program inside the app folder when it is a
// regular file; none otherwise.
std::optional<fs::path> find_tailscale_cli(const TailscaleAccess& access);

// Whether the app folder exists as a folder.
bool tailscale_app_exists(const TailscaleAccess& access);

// How one plain run ended.
struct CliRun {
    bool success = false;  // exit code 0
    std::string output;    // standard output, then standard error
};

// Asked between polls; true ends the run.
using StopCheck = std::function<bool()>;

// Runs the program to its end within `limit`. Nothing when it is not found,
// cannot be started or polled, runs out of time, is stopped by `stop`, or
// writes more than max_run_output bytes.
std::optional<CliRun> run_tailscale_cli(const TailscaleAccess& access, const std::vector<std::string>& args,
                                        milliseconds limit, const StopCheck& stop = {});

}  // namespace qm::reach
