#pragma once
// The computer connector as start-up sees it: the thread that starts the
// paired homes' connectors, and the computers window.

#include <expected>
#include <string>

#include "framework/app.h"

namespace qm::main {

// Starts the connectors of the enabled registrations on a thread of its own
// and returns at once (development identifier only; nothing once exiting).
void spawn_connector_startup(const framework::App& app);

// Shows and focuses the window "computers", or builds it on computers.html
// ("连接的电脑", 760 x 760). Fails with "无法打开电脑设置". Main thread.
std::expected<void, std::string> open_computers_window(const framework::App& app);

}  // namespace qm::main
