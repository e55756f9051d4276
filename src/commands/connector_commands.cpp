#include "commands/connector_commands.h"

#include "commands/commands_texts.h"
#include "connector/computers_window.h"
#include "connector/folder_settings.h"
#include "connector/pairing.h"
#include "connector/sharing.h"

namespace qm::commands {

namespace {

using OptText = std::optional<std::string>;
using OptBool = std::optional<bool>;

void answer_share(const CommandTask& task, std::expected<connector::ShareRequest, std::string> request) {
    if (!request) return task.answer(std::unexpected(request.error()));
    task.answer_from_blocking(
        [task, request = std::move(*request)] {
            return reply_of(connector::run_share_task(task.app(), task.window(), request));
        },
        std::string(share_unfinished));
}

}  // namespace

Outcome computers_open_body(const CommandCall& call) { return reply_of(connector::open_computers_window(call.app)); }

Outcome pair_link_take_command(const CommandCall& call) {
    return JsonText{connector::pair_link_reply(connector::pair_link_take_body(call.app))};
}

void computers_get_command(CommandTask task) {
    task.answer_from_blocking(
        [task]() -> Outcome {
            auto view = connector::computers_get_task(task.app());
            if (!view) return std::unexpected(view.error());
            return JsonText{records::computers_view_to_json(*view)};
        },
        std::string(computers_unreadable));
}

void computer_remove_command(CommandTask task) {
    task.answer_from_blocking(
        [task] { return reply_of(connector::remove_computer_task(task.app(), task.arg<std::string>(0))); },
        std::string(computer_remove_unfinished));
}

void task_browser_set_command(CommandTask task) {
    task.answer(std::unexpected(std::string(connector::task_browser_unsupported)));
}

void computer_pair_preview_command(CommandTask task) {
    task.answer_from_blocking(
        [task]() -> Outcome {
            auto preview = connector::pair_preview_task(task.app(), task.arg<std::string>(0));
            if (!preview) return std::unexpected(preview.error());
            return JsonText{records::pair_preview_to_json(*preview)};
        },
        std::string(pair_preview_unfinished));
}

void computer_pair_confirm_command(CommandTask task) {
    task.answer_from_blocking(
        [task] {
            return reply_of(connector::pair_confirm_task(task.app(), task.arg<std::string>(0),
                                                         task.arg<std::string>(1), task.arg<std::string>(2)));
        },
        std::string(pair_confirm_unfinished));
}

void computer_desktop_share_command(CommandTask task) {
    answer_share(task, connector::desktop_share_request(task.arg<std::string>(0), task.arg<bool>(1),
                                                        task.arg<OptBool>(2)));
}

void computer_browser_share_command(CommandTask task) {
    answer_share(task, connector::browser_share_request(task.arg<std::string>(0), task.arg<bool>(1),
                                                        task.arg<OptText>(2), task.arg<OptBool>(3),
                                                        task.arg<OptBool>(4)));
}

void computer_folder_settings_command(CommandTask task) {
    task.answer_from_blocking(
        [task]() -> Outcome {
            auto answer = connector::folder_settings_task(
                task.app(), {task.arg<std::string>(0), task.arg<std::string>(1), task.arg<OptText>(2),
                             task.arg<OptBool>(3), task.arg<OptBool>(4)});
            if (!answer) return std::unexpected(answer.error());
            return json_reply(*answer);
        },
        std::string(folder_settings_unfinished));
}

}  // namespace qm::commands
