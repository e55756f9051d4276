#pragma once
// The application's command handler: every page call that is not one of the
// framework's own reaches invoke_dispatch on the main thread.
//
// A name in the table is answered exactly once, whatever happens; a name that
// is not (compared byte for byte, case-sensitive) is declined untouched, and
// the framework answers "Command {name} not found". For a matched name, in
// this order:
//   1. the calling web view must be its window's only one
//      ("current webview is not a WebviewWindow");
//   2. the declared keys are read in order; the first that cannot be read
//      answers "invalid args `KEY` for command `CMD`: DETAIL";
//   3. the window guard; a refusal answers its text;
//   4. the body; its reply as compact JSON, or its failure text as a JSON
//      string. An exception escaping it is answered as a failure too.
// Synchronous commands run all four steps before dispatch returns, except
// that a body marked to run off the main thread (blocking_command,
// in_turn_command) is handed to the runtime's blocking pool after step 3 and
// answers from there; asynchronous ones hand the call to a task on the
// runtime and return at once.
//
// Nothing about a refused call (texts, argument values) is written anywhere
// but to the calling page.

#include "commands/command_table.h"
#include "framework/app.h"
#include "framework/invocation.h"

namespace qm::commands {

inline constexpr std::string_view not_a_webview_window = "current webview is not a WebviewWindow";

// Dispatches through `table`; true when the name is one of its rows.
bool dispatch(const CommandTable& table, const framework::App& app, framework::Invocation& call);

// dispatch through command_table(); the application's command handler.
bool invoke_dispatch(const framework::App& app, framework::Invocation& call);

}  // namespace qm::commands
