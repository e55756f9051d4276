#include "shell/local_server_control.h"

#include "bring_up/bring_up.h"
#include "shell/shell_state.h"

namespace qm::shell {

void restart_local_server(const framework::App& app) { bring_up::spawn_backend_thread(app, true); }

void cancel_local_setup(const framework::App& app) { app.state<ShellState>().cancel_setup.store(true); }

void stop_local_reach(const framework::App& app) { app.state<ShellState>().stop_reach.store(true); }

}  // namespace qm::shell
