#include "commands/dispatcher.h"

#include <exception>
#include <utility>
#include <variant>

#include "records/call_args.h"
#include "work/runtime.h"

namespace qm::commands {

namespace {

records::CallArgs call_args(const framework::Payload& payload) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) return records::CallArgs::bytes();
    const auto& text = std::get<std::string>(payload);
    if (text.empty()) return records::CallArgs::none();
    return records::CallArgs::from_text(text);
}

// Steps 1 to 3; the values of the declared keys, or the refusal to answer.
std::expected<std::vector<ArgValue>, std::string> admit(const CommandRow& row, const framework::Caller& window,
                                                        const framework::Payload& payload) {
    if (!window.sole_webview) return std::unexpected(std::string(not_a_webview_window));
    const records::CallArgs args = call_args(payload);
    auto values = records::read_args(row.name, args, row.args.span());
    if (!values) return std::unexpected(std::move(values).error().message);
    if (auto accepted = row.guard(window); !accepted) return std::unexpected(std::move(accepted).error());
    return std::move(*values);
}

std::string failure_text(std::string_view command) {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "command " + std::string(command) + " failed";
    }
}

Outcome run_body(const CommandRow& row, const CommandCall& call) {
    try {
        return row.sync(call);
    } catch (...) {
        return std::unexpected(failure_text(row.name));
    }
}

// The body on the blocking pool; the refusals of steps 1 to 3 are answered at once.
void start_off_main(const CommandRow& row, const framework::App& app, framework::Invocation& call,
                    std::vector<ArgValue> values) {
    CommandTask task(app, std::move(call.caller), std::string(row.name), std::move(call.responder));
    task.set_args(std::move(values));
    // Answered from the body's own thread, the moment it ends.
    auto body = [task, &row] { task.answer(run_body(row, task.call())); };
    auto& runtime = app.runtime();
    auto handle = row.sync_on == SyncOn::in_turn ? runtime.spawn_blocking_in_turn(std::move(body))
                                                 : runtime.spawn_blocking(std::move(body));
    // A body the runtime never ran (it shut down) still answers, with the runtime's text.
    handle.then([task](std::expected<void, work::TaskFailure> result) {
        if (!result) task.answer(std::unexpected(result.error().text()));
    });
}

void run_sync(const CommandRow& row, const framework::App& app, framework::Invocation& call) {
    Outcome outcome;
    try {
        auto values = admit(row, call.caller, call.payload);
        if (values && row.sync_on != SyncOn::main_thread) {
            start_off_main(row, app, call, std::move(*values));
            return;
        }
        if (!values) {
            outcome = std::unexpected(std::move(values).error());
        } else {
            outcome = run_body(row, CommandCall{app, call.caller, row.name, *values});
        }
    } catch (...) {
        outcome = std::unexpected(failure_text(row.name));
    }
    answer(call.responder, outcome);
}

void start_async(const CommandRow& row, const framework::App& app, framework::Invocation& call) {
    CommandTask task(app, std::move(call.caller), std::string(row.name), std::move(call.responder));
    auto handle = app.runtime().spawn([task, &row, payload = std::move(call.payload)] {
        auto values = admit(row, task.window(), payload);
        if (!values) {
            task.answer(std::unexpected(std::move(values).error()));
            return;
        }
        task.set_args(std::move(*values));
        row.async(task);
    });
    // A task that throws (or is cancelled because the runtime shut down)
    // still answers, with the runtime's own description.
    handle.then([task](std::expected<void, work::TaskFailure> result) {
        if (!result) task.answer(std::unexpected(result.error().text()));
    });
}

}  // namespace

bool dispatch(const CommandTable& table, const framework::App& app, framework::Invocation& call) {
    const CommandRow* row = table.find(call.command);
    if (!row) return false;
    if (row->async) {
        start_async(*row, app, call);
    } else {
        run_sync(*row, app, call);
    }
    return true;
}

bool invoke_dispatch(const framework::App& app, framework::Invocation& call) {
    return dispatch(command_table(), app, call);
}

}  // namespace qm::commands
