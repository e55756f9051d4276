#include "shell/home_move.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "backend/backend_group.h"
#include "backend/backend_source.h"
#include "bring_up/home_children.h"
#include "bring_up/local_home.h"
#include "live/live_session.h"
#include "live/live_windows.h"
#include "places/server_list.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "platform/app_identity.h"
#include "platform/child_output.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "records/json_reader.h"
#include "shell/local_server_status.h"
#include "shell/shell_state.h"
#include "shell/shell_windows.h"
#include "work/detached_thread.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

// The reply is the last line, so only the end of a chatty runtime's output is
// kept; everything before it is read and dropped.
constexpr std::size_t reply_tail_cap = 1024 * 1024;

// What the runtime's refusal of an import into a home that holds data says.
constexpr std::string_view home_has_data = "已经有数据";

std::string menu_name(const framework::App& app) {
    return std::string(platform::workspace_menu_name(app.config().identifier));
}

std::vector<framework::FileFilter> package_filters() {
    return {framework::FileFilter{std::string(move_package_filter), {std::string(move_package_extension)}}};
}

// The program to run: the installed runtime, else the
// developer backend of backend.json.
std::expected<platform::Command, SubcommandError> subcommand_program(const fs::path& state_dir,
                                                                     const fs::path& resource_dir) {
    auto source = backend::find_backend_source(resource_dir, state_dir);
    if (!source) return std::unexpected(SubcommandError{SubcommandErrorKind::unreadable_setup, source.error()});
    if (!*source) return std::unexpected(SubcommandError{SubcommandErrorKind::no_local_service});
    if (const auto* runtime = std::get_if<backend::InstalledRuntime>(&**source)) {
        platform::Command command(runtime->executable);
        // The runtime finds its own model settings and packages.
        command.env_remove("QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE");
        command.env_remove("PYTHONPATH");
        return command;
    }
    const auto& dev = std::get<backend::DevBackendConfig>(**source);
    platform::Command command(dev.python);
    command.args({"-m", "src.runtime_entry"});
    command.env_set("PYTHONPATH", dev.source.string());
    return command;
}

// Keeps the last reply_tail_cap bytes of the child's standard output and
// reads its standard error to the end unseen, so that neither pipe can fill
// up and stall it. A cut-off tail starts after its first line feed: the part
// line before it is not the child's whole line.
std::expected<std::string, std::string> read_reply_output(platform::Child& child) {
    std::string tail;
    bool cut = false;
    auto drained = platform::drain_child_output(child, [&](std::string_view piece) {
        tail.append(piece);
        if (tail.size() > 2 * reply_tail_cap) {
            tail.erase(0, tail.size() - reply_tail_cap);
            cut = true;
        }
    });
    if (!drained) return std::unexpected(drained.error());
    if (cut) {
        const auto first_end = tail.find('\n');
        tail.erase(0, first_end == std::string::npos ? tail.size() : first_end + 1);
    }
    return tail;
}

// The reply of a finished sub-command, from its standard output.
std::expected<records::Value, SubcommandError> read_subcommand_reply(std::string_view output_bytes) {
    const std::string output = platform::to_valid_utf8(output_bytes);
    std::string_view rest = output;
    std::optional<std::string_view> last;
    while (!last) {
        const auto start = rest.rfind('\n');
        std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = platform::trim_white_space(line);
        if (!line.empty()) last = line;
        if (start == std::string_view::npos) break;
        rest = rest.substr(0, start);
    }
    if (!last) return std::unexpected(SubcommandError{SubcommandErrorKind::no_result});
    auto reply = records::read_generic(*last);
    if (!reply) return std::unexpected(SubcommandError{SubcommandErrorKind::no_result});
    const records::Value* ok = reply->find("ok");
    if (ok && ok->is_bool() && ok->as_bool()) return std::move(*reply);
    const records::Value* error = reply->find("error");
    if (!error || !error->is_string()) return std::unexpected(SubcommandError{SubcommandErrorKind::not_done});
    const std::string& text = error->as_string();
    const bool has_data = text.find(home_has_data) != std::string::npos;
    return std::unexpected(
        SubcommandError{has_data ? SubcommandErrorKind::home_has_data : SubcommandErrorKind::refused, text});
}

// Whether the saved state asks for the home to run now.
bool should_run(const records::LocalState& state, std::uint64_t now_ms) {
    if (!state.installed || !state.run) return false;
    return !state.held || (state.held_until && *state.held_until <= now_ms);
}

records::LocalState after_export(const records::LocalState& before, const fs::path& moved_to) {
    records::LocalState after;  // not installed, not running, no hold, nightly backups on
    after.erased = moved_to.string();
    after.owner_name = before.owner_name;
    after.owner_email = before.owner_email;
    return after;
}

void on_main_thread_open_welcome(const framework::App& app) {
    (void)app.invoke_on_main_thread([&app] { (void)open_shell_window(app, welcome_label); });
}


}  // namespace

std::string subcommand_error_text(const SubcommandError& error) {
    switch (error.kind) {
        case SubcommandErrorKind::refused:
        case SubcommandErrorKind::home_has_data:
        case SubcommandErrorKind::unreadable_setup: return error.detail;
        case SubcommandErrorKind::not_done: return std::string(subcommand_not_done);
        case SubcommandErrorKind::no_result: return std::string(subcommand_no_result);
        case SubcommandErrorKind::could_not_run: return std::string(subcommand_could_not_run) + error.detail;
        case SubcommandErrorKind::no_local_service: return std::string(nothing_runs_here);
    }
    return std::string(subcommand_not_done);
}

std::expected<records::Value, SubcommandError> run_runtime_subcommand(const framework::App& app,
                                                                      const std::vector<std::string>& args) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(SubcommandError{SubcommandErrorKind::unreadable_setup, dirs.error()});
    const auto resources = app.path().resource_dir();
    if (!resources)
        return std::unexpected(SubcommandError{SubcommandErrorKind::unreadable_setup, resources.error()});
    const fs::path home = places::HomeLayout{dirs->data}.home();
    std::error_code made;
    fs::create_directories(home, made);
    if (made)
        return std::unexpected(SubcommandError{SubcommandErrorKind::unreadable_setup, platform::io_error_string(made)});

    auto command = subcommand_program(dirs->state, *resources);
    if (!command) return std::unexpected(std::move(command).error());
    command->args(args);
    command->current_dir(home);
    command->env_set("PYTHONNOUSERSITE", "1");
    command->env_remove("PYTHONHOME");
    command->stdin_to(platform::Stdio::null());
    command->stdout_to(platform::Stdio::pipe());
    command->stderr_to(platform::Stdio::pipe());
    command->new_session();

    // The exit kills the child and waits for this run to end: a cut export
    // or import answers as not done.
    auto run = bring_up::begin_child_run(app);
    if (!run)
        return std::unexpected(SubcommandError{SubcommandErrorKind::could_not_run, std::string(work::exit_under_way)});
    // A later run lets it finish, should this program be killed meanwhile.
    auto started = backend::spawn_work(*run, places::HomeLayout{dirs->data}, *command, backend::WorkKind::move);
    if (!started) return std::unexpected(SubcommandError{SubcommandErrorKind::could_not_run, started.error()});
    platform::Child& child = started->child;
    auto output = read_reply_output(child);
    if (!output) (void)child.kill();
    auto ended = child.wait();
    if (!ended) return std::unexpected(SubcommandError{SubcommandErrorKind::could_not_run, ended.error().text()});
    if (!output) return std::unexpected(SubcommandError{SubcommandErrorKind::could_not_run, output.error()});
    return read_subcommand_reply(*output);
}

namespace {

// One move at a time: a second request while one runs does nothing, since
// the running one's dialogs are already in front of the user.
void spawn_move(const framework::App& app, const char* name, void (*move)(const framework::App&)) {
    if (app.state<ShellState>().move_running.exchange(true)) return;
    work::spawn_detached(name, [app, move] {
        struct Release {
            const framework::App& app;
            ~Release() { app.state<ShellState>().move_running.store(false); }
        } release{app};
        move(app);
    });
}

}  // namespace

void spawn_home_export(const framework::App& app) { spawn_move(app, "home export thread", export_home_package); }

void spawn_home_import(const framework::App& app) { spawn_move(app, "home import thread", import_home_package); }

void export_home_package(const framework::App& app) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return;
    std::error_code ec;
    if (!fs::is_directory(places::HomeLayout{dirs->data}.home() / ".quillmar", ec)) {
        message_dialog(app, std::string(export_title), std::string(nothing_to_move), true);
        return;
    }
    // Work on the home now: said before anything is asked, and nothing of it runs later.
    if (auto busy = bring_up::work_in_progress_text(app)) {
        message_dialog(app, std::string(export_failed_title), std::move(*busy), true);
        return;
    }
    if (!show_message_dialog(app, std::string(export_title), std::string(export_question),
                             std::string(export_button)))
        return;
    const auto chosen = app.dialogs().save_file(framework::SaveFileDialog{
        .filters = package_filters(),
        .file_name = "quillmar-home-" + unix_seconds_text(app) + ".tar.gz",
    });
    if (!chosen || chosen->empty()) return;
    const std::string package = chosen->string();

    // The whole move is one piece of work: no start runs from the home while
    // it is packed and set aside, and no other verb works on it meanwhile.
    // The old home is set aside in the data folder once packed.
    auto claimed =
        bring_up::claim_home_for_work(app, bring_up::HomeWork::export_home, bring_up::HomePhase::stopped, dirs->data);
    if (!claimed) {
        message_dialog(app, std::string(export_failed_title), std::move(claimed.error().text), true);
        return;
    }
    std::optional<bring_up::StoppedHome> stopped(std::move(*claimed));
    // Asked again now that nothing else can take the home away (an erase
    // while the dialogs were open).
    if (!fs::is_directory(places::HomeLayout{dirs->data}.home() / ".quillmar", ec)) {
        stopped.reset();
        message_dialog(app, std::string(export_title), std::string(nothing_to_move), true);
        return;
    }
    std::optional<std::string> failed;
    auto reply = run_runtime_subcommand(app, {"home-export", package, "--move"});
    // The home is in the package now: it stays stopped here. After a
    // failure it starts again (if it ran) before the user reads why.
    if (reply) stopped->keep_stopped();
    else failed = subcommand_error_text(reply.error());
    if (failed) {
        stopped.reset();
        message_dialog(app, std::string(export_failed_title), std::move(*failed), true);
        return;
    }

    // The old home goes aside, never away; a failure here only drops the
    // sentence that says where it stays.
    const fs::path moved_to = dirs->data / ("moved-" + unix_seconds_text(app));
    std::error_code made;
    fs::create_directories(moved_to, made);
    const bool set_aside = !made && rename_home_dir(dirs->data, moved_to).has_value();

    if (const auto files = places::lock_state_files(dirs->state)) {
        records::ServerList list = places::load_server_list(dirs->state);
        const records::LocalState before = places::load_local_state(dirs->state, dirs->data);
        if (before.url) places::forget_server_in_list(list, *before.url);
        (void)places::store_server_list(dirs->state, list);
        (void)places::save_local_state(dirs->state, after_export(before, moved_to));
    }

    if (app.get_window(live::live_label)) {
        // Closing the last window would end the application before the
        // user learns where the package is.
        if (!app.get_window(welcome_label)) on_main_thread_open_welcome(app);
    }
    live::forget_live_home(app);
    bring_up::set_home_phase(app, bring_up::HomePhase::off);
    stopped.reset();

    const std::string old_data_at = moved_to.string();
    message_dialog(app, std::string(export_title),
                   export_done_text(package, app.config().product_name, menu_name(app),
                                    set_aside ? std::optional<std::string_view>(old_data_at) : std::nullopt),
                   false);
    on_main_thread_open_welcome(app);
}

void import_home_package(const framework::App& app) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return;
    if (auto busy = bring_up::work_in_progress_text(app)) {
        message_dialog(app, std::string(import_failed_title), std::move(*busy), true);
        return;
    }
    const auto chosen = app.dialogs().open_file(framework::OpenFileDialog{.filters = package_filters()});
    if (!chosen || chosen->empty()) return;
    const std::string package = chosen->string();

    std::expected<records::Value, SubcommandError> reply =
        std::unexpected(SubcommandError{SubcommandErrorKind::not_done});
    bool declined = false;
    {
        auto claimed = bring_up::claim_home_for_work(app, bring_up::HomeWork::import_home);
        if (!claimed) {
            message_dialog(app, std::string(import_failed_title), std::move(claimed.error().text), true);
            return;
        }
        bring_up::StoppedHome& stopped = *claimed;
        reply = run_runtime_subcommand(app, {"home-import", package});
        if (!reply && reply.error().kind == SubcommandErrorKind::home_has_data) {
            declined = !show_message_dialog(app, std::string(import_title), std::string(replace_question),
                                            std::string(replace_button));
            if (!declined) reply = run_runtime_subcommand(app, {"home-import", package, "--replace"});
        }
        if (reply) {
            (void)places::update_local_state(dirs->state, dirs->data, [](records::LocalState& state) {
                state.installed = true;
                state.run = true;
                state.held = false;
                state.held_until.reset();
                state.erased.reset();
                return places::Save::yes;
            });
            if (auto welcome = app.get_window(welcome_label)) (void)welcome->hide();
            stopped.start_afterwards();
        } else if (should_run(places::load_local_state(dirs->state, dirs->data), unix_millis(app))) {
            // The home that was here stays and runs as its saved wish says.
            stopped.start_afterwards();
        } else {
            stopped.keep_stopped();
        }
    }
    if (declined) return;
    if (!reply) {
        message_dialog(app, std::string(import_failed_title), subcommand_error_text(reply.error()), true);
        return;
    }
    message_dialog(app, std::string(import_done_title), import_done_text(menu_name(app)), false);
}

std::expected<void, std::string> rename_home_dir(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(places::HomeLayout{from}.home(), places::HomeLayout{to}.home(), ec);
    if (ec) return std::unexpected(platform::io_error_string(ec));
    return {};
}

void message_dialog(const framework::App& app, std::string title, std::string text, bool error) {
    app.dialogs().message(framework::MessageDialog{
        .title = std::move(title),
        .message = std::move(text),
        .kind = error ? framework::DialogKind::error : framework::DialogKind::info,
    });
}

bool show_message_dialog(const framework::App& app, std::string title, std::string message, std::string ok_label) {
    return app.dialogs().confirm(framework::ConfirmDialog{
        .title = std::move(title),
        .message = std::move(message),
        .ok_label = std::move(ok_label),
        .cancel_label = std::string(cancel_button),
        .kind = framework::DialogKind::warning,
    });
}

std::string unix_seconds_text(const framework::App& app) { return std::to_string(app.clock().unix_seconds()); }

}  // namespace qm::shell
