#pragma once
// The bodies of the shell windows' tailnet commands, as the command table
// routes them into the reach room. Each runs after the dispatcher has read
// the declared keys and the shell caller check has accepted the window.

#include "commands/command_table.h"
#include "commands/reply.h"

namespace qm::commands {

void local_server_reach_command(CommandTask task);  // on
void tailscale_status_command(CommandTask task);
void discover_command(CommandTask task);

}  // namespace qm::commands
