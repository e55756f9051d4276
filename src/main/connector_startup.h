#pragma once
// The computer connector as start-up sees it: the thread that starts the
// paired homes' connectors, and the computers window. The setup hook starts
// the thread once; build_app has it started again after every fully
// successful bring-up (BackendEvents "up") and has the connectors stopped
// before the backend at exit (BackendEvents "stopping").

#include <expected>
#include <string>

#include "framework/app.h"

namespace qm::main {

// Starts the connectors of the enabled registrations on a thread of its own
// and returns at once. The connector itself (development identifier only)
// is not part of this build yet, so there is nothing to start.
void spawn_connector_startup(const framework::App& app);

// Shows and focuses the window "computers", or builds it on computers.html
// ("连接的电脑", 760 x 760). Fails with "无法打开电脑设置". Main thread.
std::expected<void, std::string> open_computers_window(const framework::App& app);

}  // namespace qm::main
