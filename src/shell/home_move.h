#pragma once
// Moving the local home between computers, and the runtime's one-shot
// sub-commands it is built on.
//
// Export writes the home into a moving package through the runtime, sets the
// old home aside in "<data>/moved-<seconds>" and retires it here (not
// installed, gone from the server list). Import unpacks a package into this
// computer's home through the runtime and brings the home up. Both run on a
// detached thread started from the workspace menu and talk to the user only
// through native dialogs.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "records/value.h"
#include "shell/shell_texts.h"

namespace qm::shell {

inline constexpr std::string_view move_package_extension = "gz";

// Runs the installed runtime ("runtime/peldacode-runtime.exe" of the
// resources) or else the developer backend of backend.json ("<python> -m
// src.runtime_entry") once with `args`, in <data>/home, with empty standard
// input, and waits for it. The reply is the JSON value of the last non-blank
// line of its standard output; it is answered only when its `ok` is the
// boolean true. Standard error and the exit status are read to the end and
// otherwise ignored.
enum class SubcommandErrorKind {
    refused,           // the reply's own `error` text (in `detail`)
    home_has_data,     // refused because the home here already holds data; the import then offers to replace it
    not_done,          // a reply that is not ok and gives no text
    no_result,         // no reply line, or not JSON
    could_not_run,     // not started, waited for or read (the system's text in `detail`)
    no_local_service,  // neither the runtime nor backend.json is here
    unreadable_setup,  // the folders or backend.json could not be read (their text in `detail`)
};
struct SubcommandError {
    SubcommandErrorKind kind;
    std::string detail{};
    friend bool operator==(const SubcommandError&, const SubcommandError&) = default;
};
// The sentence shown for `error`: the runtime's or the reader's own text, or
// "没有完成", "后端没有给出结果", "后端没能运行：" and the system's text,
// "这个安装包里没有本机服务".
std::string subcommand_error_text(const SubcommandError& error);

std::expected<records::Value, SubcommandError> run_runtime_subcommand(const framework::App& app,
                                                                      const std::vector<std::string>& args);

// Start export_home_package / import_home_package on a detached thread and
// return at once; while a move runs, a second request does nothing. A thread
// that cannot be made is fatal ("failed to spawn thread").
void spawn_home_export(const framework::App& app);
void spawn_home_import(const framework::App& app);

// The whole move, dialogs included; blocks until the user has seen the last
// dialog. Never on the main thread.
void export_home_package(const framework::App& app);
void import_home_package(const framework::App& app);

// Renames <from>/home to <to>/home; the system's text on failure.
std::expected<void, std::string> rename_home_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// A blocking message dialog with one button: kind info, or error with `error`.
void message_dialog(const framework::App& app, std::string title, std::string text, bool error);

// A blocking warning dialog with the buttons `ok_label` and "取消"; true only
// when `ok_label` was chosen. Never on the main thread.
bool show_message_dialog(const framework::App& app, std::string title, std::string message, std::string ok_label);

// The Unix time in whole seconds on the application's clock, "0" before the epoch.
std::string unix_seconds_text(const framework::App& app);

}  // namespace qm::shell
