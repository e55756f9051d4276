#include "shell/home_move.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "backend/backend_source.h"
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

constexpr std::string_view no_result = "后端没有给出结果";
constexpr std::string_view not_done = "没有完成";
constexpr std::string_view could_not_run = "后端没能运行：";
constexpr std::string_view no_local_service = "这个安装包里没有本机服务";
// What the runtime's refusal of an import into a home that holds data says.
constexpr std::string_view home_has_data = "已经有数据";

constexpr std::string_view export_title = "搬家";
constexpr std::string_view export_failed_title = "搬家没有完成";
constexpr std::string_view nothing_to_move = "这台电脑上还没有可以搬的家。";
constexpr std::string_view export_question =
    "把这台电脑上的家导出成一个搬家包，在新的地方导入。\n\n"
    "导出后这里不再启动它（同一个空间不能在两处同时接活）；这里的数据挪到旁边留着，不删。"
    "手机、AI 应用到新家要重新连，模型要重新填。";
constexpr std::string_view export_button = "导出并停用这里";

constexpr std::string_view import_title = "导入搬家包";
constexpr std::string_view import_failed_title = "导入没有完成";
constexpr std::string_view import_done_title = "导入好了";
constexpr std::string_view replace_question = "这台电脑上的家里已经有数据。要用搬家包替换吗？原来的会挪到旁边留着，不删。";
constexpr std::string_view replace_button = "替换";

std::string menu_name(const framework::App& app) {
    return std::string(platform::workspace_menu_name(app.config().identifier));
}

std::vector<framework::FileFilter> package_filters() {
    return {framework::FileFilter{std::string(move_package_filter), {std::string(move_package_extension)}}};
}

// The program to run: the installed runtime, else the
// developer backend of backend.json.
std::expected<platform::Command, std::string> subcommand_program(const fs::path& state_dir,
                                                                 const fs::path& resource_dir) {
    auto source = backend::find_backend_source(resource_dir, state_dir);
    if (!source) return std::unexpected(source.error());
    if (!*source) return std::unexpected(std::string(no_local_service));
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

SubcommandError failure(std::string text) { return SubcommandError{std::move(text), false}; }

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
    if (!last) return std::unexpected(failure(std::string(no_result)));
    auto reply = records::read_generic(*last);
    if (!reply) return std::unexpected(failure(std::string(no_result)));
    const records::Value* ok = reply->find("ok");
    if (ok && ok->is_bool() && ok->as_bool()) return std::move(*reply);
    const records::Value* error = reply->find("error");
    if (!error || !error->is_string()) return std::unexpected(failure(std::string(not_done)));
    const std::string& text = error->as_string();
    return std::unexpected(SubcommandError{text, text.find(home_has_data) != std::string::npos});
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

std::expected<records::Value, SubcommandError> run_runtime_subcommand(const framework::App& app,
                                                                      const std::vector<std::string>& args) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(failure(dirs.error()));
    const auto resources = app.path().resource_dir();
    if (!resources) return std::unexpected(failure(resources.error()));
    const fs::path home = places::HomeLayout{dirs->data}.home();
    std::error_code made;
    fs::create_directories(home, made);
    if (made) return std::unexpected(failure(platform::io_error_string(made)));

    auto command = subcommand_program(dirs->state, *resources);
    if (!command) return std::unexpected(failure(command.error()));
    command->args(args);
    command->current_dir(home);
    command->env_set("PYTHONNOUSERSITE", "1");
    command->env_remove("PYTHONHOME");
    command->stdin_to(platform::Stdio::null());
    command->stdout_to(platform::Stdio::pipe());
    command->stderr_to(platform::Stdio::pipe());
    command->new_process_group();

    auto child = platform::spawn(*command);
    if (!child) return std::unexpected(failure(std::string(could_not_run) + child.error()));
    auto output = read_reply_output(*child);
    if (!output) (void)child->kill();
    auto ended = child->wait();
    if (!ended) return std::unexpected(failure(std::string(could_not_run) + ended.error().text()));
    if (!output) return std::unexpected(failure(std::string(could_not_run) + output.error()));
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
    if (!show_message_dialog(app, std::string(export_title), std::string(export_question),
                             std::string(export_button)))
        return;
    const auto chosen = app.dialogs().save_file(framework::SaveFileDialog{
        .filters = package_filters(),
        .file_name = "quillmar-home-" + unix_seconds_text(app) + ".tar.gz",
    });
    if (!chosen || chosen->empty()) return;
    const std::string package = chosen->string();

    std::optional<std::string> failed;
    {
        auto stopped = bring_up::stop_home_for_work(app);
        auto reply = run_runtime_subcommand(app, {"home-export", package, "--move"});
        // The home is in the package now: it stays stopped here. After a
        // failure it starts again (if it ran) before the user reads why.
        if (reply) stopped.keep_stopped();
        else failed = std::move(reply.error().text);
    }
    if (failed) {
        message_dialog(app, std::string(export_failed_title), std::move(*failed), true);
        return;
    }

    // The old home goes aside, never away; a failure here only drops the
    // sentence that says where it stays.
    const fs::path moved_to = dirs->data / ("moved-" + unix_seconds_text(app));
    std::error_code made;
    fs::create_directories(moved_to, made);
    const bool set_aside = !made && rename_home_dir(dirs->data, moved_to).has_value();

    {
        const places::StateFilesLock files = places::lock_state_files();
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

    std::string text = "搬家包在 " + package + "。\n\n在新的地方打开 " + app.config().product_name + "，用菜单「" +
                       menu_name(app) + " → 从搬家包导入…」导入它。";
    if (set_aside) text += "这里的数据留在 " + moved_to.string() + "。";
    message_dialog(app, std::string(export_title), std::move(text), false);
    on_main_thread_open_welcome(app);
}

void import_home_package(const framework::App& app) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return;
    const auto chosen = app.dialogs().open_file(framework::OpenFileDialog{.filters = package_filters()});
    if (!chosen || chosen->empty()) return;
    const std::string package = chosen->string();

    std::expected<records::Value, SubcommandError> reply = std::unexpected(failure(std::string(not_done)));
    bool declined = false;
    {
        auto stopped = bring_up::stop_home_for_work(app);
        reply = run_runtime_subcommand(app, {"home-import", package});
        if (!reply && reply.error().home_has_data) {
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
        message_dialog(app, std::string(import_failed_title), reply.error().text, true);
        return;
    }
    message_dialog(app, std::string(import_done_title),
                   "聊天、记忆、agent 和成员都搬过来了。手机、AI 应用要重新连；模型在「" + menu_name(app) +
                       " → 模型连接…」重新填。",
                   false);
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
        .cancel_label = "取消",
        .kind = framework::DialogKind::warning,
    });
}

std::string unix_seconds_text(const framework::App& app) { return std::to_string(app.clock().unix_seconds()); }

}  // namespace qm::shell
