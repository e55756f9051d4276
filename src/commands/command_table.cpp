/*
 * Declares the commands a page may call and hands them out as one lookup table. Each row ties a
 * name to a window guard, the argument keys in the order they are read, and one body; the helper
 * that builds the row decides whether that body runs on the main thread, on the blocking pool, in
 * the ordered lane or as a task. The bodies written out here are thin: they fetch arguments by
 * position, call the room that does the work and turn its result into an Outcome. They capture
 * nothing from this scope and reach shared state through the App they are given.
 */
#include "commands/command_table.h"

#include "commands/connector_commands.h"
#include "commands/fixed_answers.h"
#include "commands/gray_commands.h"
#include "commands/reach_commands.h"
#include "connector/computers_window.h"
#include "connector/restore_run.h"
#include "gray_update/gray_window.h"
#include "model_settings/model_list.h"
#include "model_settings/model_settings_window.h"
#include "model_settings/save_model_settings.h"
#include "reach/tailnet_reach.h"
#include "records/place_records.h"
#include "shell/backups.h"
#include "shell/caller_check.h"
#include "shell/diagnostics.h"
#include "shell/erase.h"
#include "shell/local_server_control.h"
#include "shell/local_server_status.h"
#include "shell/server_commands.h"
#include "shell/setup_task.h"
#include "shell/shell_state.h"
#include "shell/shell_windows.h"

namespace qm::commands {

namespace {

using shell::check_shell_caller;

// The setup task's reach step: the reach room shares the new home, holding
// the same busy flag as local_server_reach so two publishing runs never overlap.
nlohmann::json local_reach_on(const framework::App& app) {
    // Bound by reference so that the flags passed on are the application's own. With a copy, a run
    // started from setup would not show up as busy to a run started from the page.
    auto& shell = app.state<shell::ShellState>();
    return app.state<reach::TailnetReach>().reach_during_setup(shell.reach_running, shell.stop_reach);
}

// A declined restore rejects with its plain sentence, like any other failure;
// the page recognises that sentence.
Outcome restore_reply(const std::expected<shell::RestoreOutcome, std::string>& result) {
    // Has to come first: the comparison below dereferences the result, which is valid only when it
    // holds a value. The error text goes to the page unchanged.
    if (!result) return std::unexpected(result.error());
    // A declined restore arrives as a value, not as an error, so it must be turned into a
    // rejection here. Left to fall through, it would answer null and look to the page like a
    // finished restore.
    if (*result == shell::RestoreOutcome::declined) return std::unexpected(std::string(shell::restore_cancelled));
    // Reached by every outcome other than declined, so a new RestoreOutcome value would count as
    // success until it gets a branch of its own.
    return null_reply();
}

// One row per registered command, grouped by the room that owns the body.
const CommandRow rows[] = {
    // Shell windows: small fixed replies.
    sync_command("app_info", check_shell_caller, app_info_body),
    sync_command("keep_running", check_shell_caller, keep_running_info),
    sync_command("notify", check_shell_caller, answer_null),
    sync_command("notch_info", check_shell_caller, answer_null),

    // Shell windows: opening, hiding, their take-once slots, the server list and quitting.
    sync_command("show_window", check_shell_caller,
                 [](const CommandCall& c) { return reply_of(shell::show_shell_window(c.app, c.arg<std::string>(0))); },
                 {{"name", ArgType::text}}),
    sync_command("hide_window", check_shell_caller,
                 [](const CommandCall& c) {
                     // Nothing this call returns is passed on. show_window reports its result
                     // through reply_of, while hiding answers null for whatever name was given.
                     shell::hide_shell_window(c.app, c.arg<std::string>(0));
                     // The explicit Outcome fixes the lambda's deduced return type. Only a lambda
                     // that captures nothing and returns exactly Outcome converts to the plain
                     // function pointer SyncBody; the same wrap appears in the other one-line
                     // bodies that do not go through reply_of.
                     return Outcome(null_reply());
                 },
                 {{"name", ArgType::text}}),
    sync_command("welcome_add", check_shell_caller,
                 [](const CommandCall& c) { return reply_of(shell::welcome_add_body(c.app)); }),
    sync_command("welcome_mode_take", check_shell_caller,
                 [](const CommandCall& c) { return Outcome(json_reply(shell::welcome_mode_take_body(c.app))); }),
    sync_command("link_take", check_shell_caller,
                 [](const CommandCall& c) { return Outcome(json_reply(shell::link_take_body(c.app, c.window))); }),
    sync_command("servers_get", check_shell_caller,
                 [](const CommandCall& c) -> Outcome {
                     // This body returns two different types, std::unexpected and JsonText, so the
                     // lambda spells out its Outcome return type; deduction would fail to compile.
                     auto list = shell::servers_get_body(c.app);
                     if (!list) return std::unexpected(list.error());
                     // The text is already JSON and is wrapped as JsonText, so the list is
                     // serialised once, by the records room.
                     return JsonText{records::server_list_to_json(*list)};
                 }),
    sync_command("quit_app", check_shell_caller,
                 [](const CommandCall& c) {
                     // The null reply is built only after this call returns, so the quit body has
                     // to come back to its caller; ending the process inside it would leave the
                     // page without an answer.
                     shell::quit_app_body(c.app);
                     return Outcome(null_reply());
                 }),

    // The local server: status, restart and the two stop flags. The status may
    // ask the Tailscale client, so it waits off the main thread; the verbs on
    // the home wait for a start in flight, a child or tar, and keep their order.
    blocking_command("local_server_status", check_shell_caller,
                 [](const CommandCall& c) { return Outcome(json_reply(shell::answer_local_server_status(c.app))); }),
    in_turn_command("local_server_restart", check_shell_caller,
                 [](const CommandCall& c) { return reply_of(shell::restart_local_server(c.app)); }),
    sync_command("local_server_cancel", check_shell_caller,
                 [](const CommandCall& c) {
                     // Runs on the main thread and not in the ordered lane. Setup does its work on
                     // the blocking pool, so a cancel can get through while it is still running,
                     // and it does not queue behind a start or stop that is in progress.
                     shell::cancel_local_setup(c.app);
                     return Outcome(null_reply());
                 }),
    sync_command("local_server_reach_stop", check_shell_caller,
                 [](const CommandCall& c) {
                     // Kept out of the ordered lane for the same reason as the cancel above. The
                     // answer is null whether or not anything was being shared at the time.
                     shell::stop_local_reach(c.app);
                     return Outcome(null_reply());
                 }),

    // The local server: start, stop and hold, backups, erase, diagnostics and the setup task.
    in_turn_command("local_server_start", check_shell_caller,
                 [](const CommandCall& c) { return reply_of(shell::start_local_server(c.app)); }),
    in_turn_command("local_server_stop", check_shell_caller,
                 [](const CommandCall& c) {
                     // Index and type must both match the declaration below: 0 is forget as a
                     // bool, 1 is minutes as an optional number. A call with forget false and
                     // minutes 30 therefore passes false and 30. If the two declarations were
                     // swapped, the first std::get to run would throw std::bad_variant_access; an
                     // index past the declared keys throws std::out_of_range.
                     return reply_of(shell::stop_local_server(c.app, c.arg<bool>(0),
                                                              c.arg<std::optional<std::uint64_t>>(1)));
                 },
                 {{"forget", ArgType::boolean}, {"minutes", ArgType::optional_u64}}),
    in_turn_command("local_server_backup", check_shell_caller,
                 [](const CommandCall& c) { return reply_of(shell::backup_local_server(c.app)); }),
    in_turn_command("local_server_backups_set", check_shell_caller,
                 [](const CommandCall& c) {
                     // The optional is handed on unopened, so set_local_backups decides what a
                     // missing copyTo means; a default filled in here would hide the difference
                     // between no value and an empty one.
                     return reply_of(shell::set_local_backups(c.app, c.arg<bool>(0),
                                                              c.arg<std::optional<std::string>>(1)));
                 },
                 {{"nightly", ArgType::boolean}, {"copyTo", ArgType::optional_text}}),
    in_turn_command("local_server_erase", check_shell_caller,
                 [](const CommandCall& c) { return reply_of(shell::erase_local_server(c.app)); }),
    blocking_command("local_server_diagnostics", check_shell_caller,
                 [](const CommandCall& c) { return reply_of(shell::collect_local_server_diagnostics(c.app)); }),
    async_command("local_server_install", check_shell_caller,
                  [](CommandTask task) {
                      // Claims the busy flag before any work is queued, so of two quick install
                      // calls only one gets past this point. Once the claim succeeds, every path
                      // must lead to release_setup, or later installs would keep being refused.
                      if (!shell::claim_setup(task.app())) {
                          task.answer(std::unexpected(std::string(shell::setup_busy)));
                          // Leaves without releasing, because the flag belongs to the run that
                          // holds it. Falling through would start a second setup whose end would
                          // then free the first one's claim.
                          return;
                      }
                      // No `unfinished` text is given, so a setup that throws or is cancelled
                      // answers with the runtime's own words. The release is passed as `after`,
                      // which runs on those paths too and before the answer: a page that retries
                      // as soon as it hears back is not refused by the run that just ended.
                      task.answer_from_blocking(
                          [task] {
                              // The captured copy of the task keeps the call and its arguments
                              // alive while setup runs, so the reference that arg returns stays
                              // valid on the pool's thread after the command body itself has
                              // returned.
                              return reply_of(shell::run_local_server_setup(
                                  task.app(), task.arg<records::LocalChoice>(0), local_reach_on));
                          },
                          std::nullopt, [app = task.app()] { shell::release_setup(app); });
                  },
                  {{"choice", ArgType::local_choice}}),

    async_command("local_server_restore", check_shell_caller,
                  [](CommandTask task) {
                      // The text given last is used only when the work throws or is cancelled. A
                      // restore that comes back with an error or was declined has finished as far
                      // as the pool is concerned, and answers through restore_reply with its own
                      // sentence.
                      task.answer_from_blocking(
                          [task] {
                              return restore_reply(shell::confirm_local_server_restore(
                                  task.app(), task.arg<std::string>(0),
                                  [](const framework::App& app, const std::filesystem::path& data,
                                     const std::filesystem::path& archive) {
                                      // Both paths are supplied by the restore when it calls back;
                                      // the page's only argument is the file at index 0. The
                                      // lambda captures nothing, so it may be called at any point
                                      // of the restore without depending on this body's locals.
                                      return connector::restore_home_settings(app, data, archive);
                                  }));
                          },
                          std::string(shell::restore_unfinished));
                  },
                  {{"file", ArgType::text}}),

    // The server list and the links out. Choosing the local home asks its
    // backend for a login, and may start it.
    in_turn_command("server_choose", check_shell_caller,
                 [](const CommandCall& c) {
                     // Being in the ordered lane matters when calls follow closely: a choose sent
                     // right after local_server_stop begins only once the stop has finished, so it
                     // does not ask for a login from a home that is halfway down.
                     return reply_of(shell::server_choose_body(c.app, c.arg<std::string>(0),
                                                               c.arg<std::optional<std::string>>(1)));
                 },
                 {{"server", ArgType::text}, {"page", ArgType::optional_text}}),
    sync_command("server_remove", check_shell_caller,
                 [](const CommandCall& c) { return reply_of(shell::server_remove_body(c.app, c.arg<std::string>(0))); },
                 {{"server", ArgType::text}}),
    sync_command("server_sign_out", check_shell_caller,
                 [](const CommandCall& c) {
                     return reply_of(shell::server_sign_out_body(c.app, c.arg<std::string>(0)));
                 },
                 {{"server", ArgType::text}}),
    sync_command("open_external", check_shell_caller,
                 [](const CommandCall& c) { return reply_of(shell::open_external_body(c.app, c.arg<std::string>(0))); },
                 {{"url", ArgType::text}}),
    sync_command("reveal_folder", check_shell_caller,
                 [](const CommandCall& c) { return reply_of(shell::reveal_folder_body(c.app, c.arg<std::string>(0))); },
                 {{"path", ArgType::path}}),
    sync_command("tailscale_open", check_shell_caller,
                 [](const CommandCall& c) {
                     return reply_of(shell::tailscale_open_body(c.app, c.arg<std::optional<std::string>>(0)));
                 },
                 {{"page", ArgType::optional_text}}),
    // The tailnet: sharing the local home, the client's state and the homes found on it.
    async_command("local_server_reach", check_shell_caller, local_server_reach_command, {{"on", ArgType::boolean}}),
    async_command("tailscale_status", check_shell_caller, tailscale_status_command),
    async_command("discover", check_shell_caller, discover_command),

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

    // The computers window: the connector's commands (its own guard each).
    sync_command("computers_open", connector::check_computers_open_caller, computers_open_body),
    sync_command("task_browser_enabled", connector::require_computers_window, answer_null),
    sync_command("pair_link_take", connector::require_computers_window, pair_link_take_command),
    async_command("computers_get", connector::require_computers_window, computers_get_command),
    async_command("computer_remove", connector::require_computers_window, computer_remove_command,
                  {{"registrationId", ArgType::text}}),
    async_command("task_browser_set", connector::require_computers_window, task_browser_set_command,
                  {{"enabled", ArgType::boolean}}),
    async_command("computer_pair_preview", connector::require_computers_window, computer_pair_preview_command,
                  {{"origin", ArgType::text}}),
    async_command("computer_pair_confirm", connector::require_computers_window, computer_pair_confirm_command,
                  {{"previewId", ArgType::text}, {"code", ArgType::text}, {"name", ArgType::text}}),
    async_command("computer_desktop_share", connector::require_computers_window, computer_desktop_share_command,
                  {{"registrationId", ArgType::text},
                   {"share", ArgType::boolean},
                   {"allowControl", ArgType::optional_boolean}}),
    async_command("computer_browser_share", connector::require_computers_window, computer_browser_share_command,
                  {{"registrationId", ArgType::text},
                   {"share", ArgType::boolean},
                   {"taskCode", ArgType::optional_text},
                   {"allowControl", ArgType::optional_boolean},
                   {"allowLogin", ArgType::optional_boolean}}),
    async_command("computer_folder_settings", connector::require_computers_window, computer_folder_settings_command,
                  {{"registrationId", ArgType::text},
                   {"operation", ArgType::text},
                   {"folderId", ArgType::optional_text},
                   {"read", ArgType::optional_boolean},
                   {"write", ArgType::optional_boolean}}),

    // Gray updates: the versions and device-enrollment windows (gray_commands.h).
    sync_command("gray_update_status", gray_update::check_status_window, gray_update_status_body),
    async_command("gray_update_check", gray_update::check_versions_window, gray_update_check_command),
    async_command("gray_update_enroll", gray_update::check_enroll_window, gray_update_enroll_command,
                  {{"input", ArgType::enroll_input}}),
    async_command("gray_update_leave", gray_update::check_versions_window, gray_update_leave_command),
    async_command("gray_update_machine_code", gray_update::check_versions_window, gray_update_machine_code_command),
    async_command("gray_update_open_enrollment", gray_update::check_versions_window,
                  gray_update_open_enrollment_command),
    async_command("gray_update_open_versions", gray_update::check_enrollment_window, gray_update_open_versions_command),

    // Model settings: the model settings window's three commands.
    sync_command("model_settings_get", model_settings::check_model_settings_window,
                 [](const CommandCall& c) -> Outcome {
                     // Not const, so that the error or the view can be moved out below. Each of
                     // the two is moved on its own return path, and `view` is not read again
                     // afterwards.
                     auto view = model_settings::load_model_settings(c.app);
                     if (!view) return std::unexpected(std::move(view).error());
                     return JsonText{records::model_settings_view_to_json(std::move(*view))};
                 }),
    // A save may restart the home: in turn with the other verbs on it.
    in_turn_command("model_settings_save", model_settings::check_model_settings_window,
                 [](const CommandCall& c) {
                     // Passes on the calling window as well as the input, which the other verbs in
                     // the ordered lane do not do. The input is read as records::ModelInput, the
                     // type that goes with ArgType::model_input.
                     return reply_of(model_settings::save_model_settings(c.app, c.window,
                                                                         c.arg<records::ModelInput>(0)));
                 },
                 {{"input", ArgType::model_input}}),
    // The exchange with the service blocks for up to its time limit: on the
    // blocking pool, so no worker waits for it.
    async_command("model_settings_list_models", model_settings::check_model_settings_window,
                  [](CommandTask task) {
                      // Neither `unfinished` nor `after` is given: a listing that throws or is
                      // cancelled answers with the runtime's own text, such as "task 7 panicked",
                      // and there is no busy flag to release. The return type is spelled out
                      // because the error and the JSON reply differ in type.
                      task.answer_from_blocking([task]() -> Outcome {
                          // Reads records::Input, not the ModelInput that a save takes. The two
                          // commands share the key name "input" but declare different ArgTypes, so
                          // copying the type from one body to the other would make std::get throw.
                          auto models = model_settings::list_models(task.app(), task.arg<records::Input>(0));
                          if (!models) return std::unexpected(std::move(models).error());
                          return JsonText{model_settings::model_list_reply_json(*models)};
                      });
                  },
                  {{"input", ArgType::list_models_input}}),
};

}  // namespace

// Builds the table on the first call and returns the same object from then on; C++ makes that
// initialisation safe when several threads arrive together. The checks on the rows run at that
// moment, so a bad row shows up as std::logic_error from the first call, not at compile time, and
// a later call would try the construction again. The table keeps pointers into `rows`, which has
// static storage and so stays in place. Names must fit the length limits: "notify" has 6 bytes and
// "gray_update_open_enrollment" has 27, so a longer name needs longest_name raised first.
const CommandTable& command_table() {
    static const CommandTable table(rows);
    return table;
}

}  // namespace qm::commands
