/*
 * Implements the task handle of an asynchronous command: copies share one State, so whichever copy
 * answers, on whatever thread, uses the same responder and arguments.
 */
#include "commands/command_table.h"

#include <mutex>

#include "work/runtime.h"

namespace qm::commands {

struct CommandTask::State {
    framework::App app;
    framework::Caller window;
    std::string command;
    framework::Responder responder;
    std::vector<ArgValue> args;
};

CommandTask::CommandTask(framework::App app, framework::Caller window, std::string command,
                         framework::Responder responder)
    : state_(std::make_shared<State>(State{std::move(app), std::move(window), std::move(command),
                                           std::move(responder), {}})) {}

const framework::App& CommandTask::app() const { return state_->app; }
const framework::Caller& CommandTask::window() const { return state_->window; }
std::string_view CommandTask::command() const { return state_->command; }
const std::vector<ArgValue>& CommandTask::args() const { return state_->args; }
// Replaces the whole vector, so references obtained earlier through arg or args elements dangle;
// call it before the body starts.
void CommandTask::set_args(std::vector<ArgValue> args) const { state_->args = std::move(args); }

CommandCall CommandTask::call() const { return CommandCall{state_->app, state_->window, state_->command, state_->args}; }

void CommandTask::answer(const Outcome& outcome) const { commands::answer(state_->responder, outcome); }

bool CommandTask::answered() const { return state_->responder.answered(); }

void CommandTask::answer_from_blocking(std::function<Outcome()> work, std::optional<std::string> unfinished,
                                       std::function<void()> after) const {
    auto handle = state_->app.runtime().spawn_blocking(std::move(work));
    // The continuation holds its own copy of the task, which keeps State alive after the command
    // body has returned.
    handle.then([task = *this, unfinished = std::move(unfinished),
                 after = std::move(after)](std::expected<Outcome, work::TaskFailure> result) {
        // Runs before either answer, so a busy flag is already free when the page hears back.
        if (after) after();
        if (result) {
            task.answer(*result);
        } else {
            // Only for work that produced no Outcome; an error the work returned is answered
            // above.
            task.answer(std::unexpected(unfinished ? *unfinished : result.error().text()));
        }
    });
}

}  // namespace qm::commands
