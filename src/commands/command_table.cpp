#include "commands/command_table.h"

#include "commands/fixed_answers.h"
#include "shell/caller_check.h"

namespace qm::commands {

namespace {

using shell::check_shell_caller;

// One row per registered command, grouped by the room that owns the body.
const CommandRow rows[] = {
    // Shell windows: small fixed replies.
    sync_command("app_info", check_shell_caller, app_info_body),
    sync_command("keep_running", check_shell_caller, keep_running_info),
    sync_command("notify", check_shell_caller, answer_null),
    sync_command("notch_info", check_shell_caller, answer_null),

    // Shell windows: calls this version accepts and answers without acting.
    // They read no argument, whatever the page sends.
    sync_command("app_menu_set", check_shell_caller, answer_null),
    sync_command("autostart_set", check_shell_caller, answer_null),
    sync_command("local_server_sync", check_shell_caller, answer_null),
    sync_command("local_server_usage", check_shell_caller, answer_null),
    sync_command("network_ask", check_shell_caller, answer_null),
    sync_command("notch_place", check_shell_caller, answer_null),
    sync_command("notch_set", check_shell_caller, answer_null),
    sync_command("notify_site_set", check_shell_caller, answer_null),
    sync_command("open_system_settings", check_shell_caller, answer_null),
    sync_command("pick_folder", check_shell_caller, answer_null),
    sync_command("privacy_open", check_shell_caller, answer_null),
    sync_command("runner_remove", check_shell_caller, answer_null),
    sync_command("runner_send", check_shell_caller, answer_null),
    sync_command("set_tray_state", check_shell_caller, answer_null),
    sync_command("setup_state_get", check_shell_caller, answer_null),
    sync_command("setup_state_set", check_shell_caller, answer_null),
    sync_command("this_mac_listening", check_shell_caller, answer_null),
    sync_command("this_mac_reply", check_shell_caller, answer_null),
    sync_command("tray_visible", check_shell_caller, answer_null),
    sync_command("update_cancel", check_shell_caller, answer_null),
    sync_command("autostart_get", check_shell_caller, answer_false),
    sync_command("disk_access", check_shell_caller, answer_false),
    sync_command("pair_ask", check_shell_caller, answer_false),
    sync_command("screen_access", check_shell_caller, answer_false),
    sync_command("screen_request", check_shell_caller, answer_false),
    sync_command("update_install", check_shell_caller, answer_false),
    sync_command("runners_list", check_shell_caller, answer_empty_list),
    sync_command("workspaces_get", check_shell_caller, answer_empty_list),
    sync_command("site_fetch", check_shell_caller, refuse_site_fetch),
    sync_command("runner_add", check_shell_caller, refuse_runner_add),
    sync_command("pair_link_info", check_shell_caller, refuse_pair_link_info),
};

}  // namespace

const CommandTable& command_table() {
    static const CommandTable table(rows);
    return table;
}

}  // namespace qm::commands
