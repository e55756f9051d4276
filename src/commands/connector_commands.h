#pragma once
// The bodies of the computers window's commands, as the command table routes
// them into the connector room. Each runs after the dispatcher has read the
// declared keys and the window guard has accepted the caller.

#include "commands/command_table.h"
#include "commands/reply.h"

namespace qm::commands {

Outcome computers_open_body(const CommandCall& call);
Outcome pair_link_take_command(const CommandCall& call);

void computers_get_command(CommandTask task);
void computer_remove_command(CommandTask task);          // registrationId
void task_browser_set_command(CommandTask task);         // enabled
void computer_pair_preview_command(CommandTask task);    // origin
void computer_pair_confirm_command(CommandTask task);    // previewId, code, name
void computer_desktop_share_command(CommandTask task);   // registrationId, share, allowControl
void computer_browser_share_command(CommandTask task);   // registrationId, share, taskCode, allowControl, allowLogin
void computer_folder_settings_command(CommandTask task); // registrationId, operation, folderId, read, write

}  // namespace qm::commands
