#pragma once
// The local server's small control commands that need no saved state.

#include "framework/app.h"

namespace qm::shell {

// local_server_restart: the bring-up again (stopping the old child first),
// showing the home in the live window afterwards; the saved state and the
// phase are left to the bring-up. Returns at once.
void restart_local_server(const framework::App& app);

// local_server_cancel: asks a running setup to stop at its next cancel point.
void cancel_local_setup(const framework::App& app);

// local_server_reach_stop: asks a running reach task to stop waiting.
void stop_local_reach(const framework::App& app);

}  // namespace qm::shell
