#include "commands/reach_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bring_up/local_home.h"
#include "places/state_files.h"
#include "reach/discovery.h"
#include "reach/reach_texts.h"
#include "reach/tailnet_reach.h"
#include "reach/tailscale_status.h"
#include "shell/shell_state.h"

namespace qm::commands {

void local_server_reach_command(CommandTask task) {
    auto& shell = task.app().state<shell::ShellState>();
    auto claim = reach::ReachClaim::take(shell.reach_running);
    if (!claim) return task.answer(std::unexpected(std::string(reach::reach_busy_text)));
    // Held until the run has ended, whatever its end; freed before the answer.
    auto held = std::make_shared<std::optional<reach::ReachClaim>>(std::move(claim));
    const bool on = task.arg<bool>(0);
    task.answer_from_blocking(
        [task, on]() -> Outcome {
            auto& shell = task.app().state<shell::ShellState>();
            return json_reply(task.app().state<reach::TailnetReach>().reach(on, shell.stop_reach));
        },
        std::nullopt, [held] { held->reset(); });
}

void tailscale_status_command(CommandTask task) {
    task.answer_from_blocking([task]() -> Outcome {
        return json_reply(reach::tailscale_state_view(task.app().state<reach::TailnetReach>().access()));
    });
}

void discover_command(CommandTask task) {
    task.answer_from_blocking([task]() -> Outcome {
        const auto& app = task.app();
        const auto here = reach::discover_here(bring_up::home_phase(app), places::app_dirs(app.path()));
        // A lookup that fails to finish only leaves the tailnet entries out.
        std::optional<std::vector<std::string>> tailnet;
        try {
            tailnet = reach::discover_tailnet(app.state<reach::TailnetReach>().access());
        } catch (...) {
            tailnet.reset();
        }
        return JsonText{records::discover_hits_json(reach::discovered_servers(here, tailnet))};
    });
}

}  // namespace qm::commands
