#pragma once
// Where start-up asks for an update check: the quiet automatic check of the
// setup hook and the interactive check that the menu and the live window's
// about page request. The update operation itself belongs to the updates;
// until it is installed here, a request does nothing.

#include <functional>

#include "framework/app.h"

namespace qm::main {

// Runs the update operation (check, confirmation, download, installation)
// without waiting; `interactive` tells the user when there is no update.
// Callers ask only in an update-capable build.
using UpdateTaskStarter = std::function<void(const framework::App& app, bool interactive)>;

// Process-wide; none (the default) makes request_update_check do nothing.
void set_update_task_starter(UpdateTaskStarter starter);

void request_update_check(const framework::App& app, bool interactive);

}  // namespace qm::main
