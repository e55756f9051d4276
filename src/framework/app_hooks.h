#pragma once
// What the application plugs into the framework when it is built: the
// handlers of page calls, menu choices and run events, and the setup hook.

#include <expected>
#include <functional>
#include <string>

#include "framework/invocation.h"
#include "framework/menu.h"

namespace qm::framework {

class App;

enum class RunEventKind {
    ready,           // the loop runs; the setup hook has just run
    exit_requested,  // the last window closed, or exit() was called
    exit,            // the application ends now; delivered exactly once
};

struct RunEvent {
    RunEventKind kind = {};
    int code = 0;  // the exit code, for exit_requested and exit
};

// Receives every page call that is not a built-in one, on the main thread.
// To handle it: answer through call.responder now, or move the call (or its
// responder) into a task and answer later; then return true. To decline:
// return false WITHOUT touching the call; the framework then rejects it with
// "Command {name} not found". An exception thrown here rejects the call with
// its message.
using CommandHandler = std::function<bool(const App& app, Invocation& call)>;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;
using MenuListener = std::function<void(const App& app, const MenuEvent& event)>;
using RunEventHandler = std::function<void(const App& app, const RunEvent& event)>;

}  // namespace qm::framework
