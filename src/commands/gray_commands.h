#pragma once
// The bodies of the versions and enrollment windows' commands, as the command
// table routes them into the gray-update room. Each runs after the dispatcher
// has read the declared keys and the window guard has accepted the caller.
// The asynchronous ones block on files and requests, so they run on the
// blocking pool.

#include "commands/command_table.h"
#include "commands/reply.h"

namespace qm::commands {

Outcome gray_update_status_body(const CommandCall& call);

void gray_update_check_command(CommandTask task);
void gray_update_enroll_command(CommandTask task);  // input
void gray_update_leave_command(CommandTask task);
void gray_update_machine_code_command(CommandTask task);
void gray_update_open_enrollment_command(CommandTask task);
void gray_update_open_versions_command(CommandTask task);

}  // namespace qm::commands
