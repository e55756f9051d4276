#pragma once
// Start-up: the configuration, the self-check switch, the managed states, the
// command handler and hooks, the event loop and the exit handling.
//
// The executables call app_main with the GTK engine; the headless driver
// assembles the same application with build_app on the headless engine and
// drives its loop itself, and the benchmarks with their own setup hook.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/backend_timing.h"
#include "bundle/asset_bundle.h"
#include "framework/app.h"
#include "framework/engine.h"
#include "main/main_texts.h"
#include "net/https_client.h"
#include "platform/clock.h"
#include "reach/tailscale_cli.h"

namespace qm::main {

// What differs between the executables and the headless driver.
struct StartOptions {
    std::string identifier;
    // The installer type is NSIS: from the executable's own marker
    // (platform::bundle_type_known()), or the headless driver's option.
    bool bundle_type_known = false;
    // The folder of the installed resources; none: the executable's folder.
    std::optional<std::filesystem::path> resource_dir;
    // What the app origin serves; must outlive the application.
    const bundle::AssetBundle* bundle = nullptr;
    // The program started with a downloaded installer's path; none: this
    // build cannot run an installer, and installing an update fails.
    std::optional<std::filesystem::path> installer_launcher;
    // The bring-up's health wait and the authorization poller's clock; the
    // headless driver shortens them.
    backend::BackendTiming timing{};
    // The Tailscale client's limits; the headless driver shortens them.
    reach::TailscaleTimings tailscale{};
    // The application's clock (its timed work, its runtime's timers, the
    // Tailscale client's limits); none: the real clock. Tests give a fake one.
    std::shared_ptr<platform::Clock> clock{};
    // How HTTPS requests reach TLS stand-ins: only tests and the headless
    // driver's options give one; the executables never do.
    net::TestTransport https_test_transport{};
    // How often, on the application's clock, a program that is the
    // subreaper of its children reaps what it inherited and has ended.
    std::chrono::milliseconds reap_interval{10'000};
    // How often the data folder's lock is checked to be on the file its path names.
    std::chrono::milliseconds folder_look_interval{2000};
    // What runs once the event loop is ready, and what answers the pages'
    // calls; none: the program's own (setup_app, the command table). Only
    // the benchmarks give their own, on the same assembly.
    framework::SetupHook setup{};
    framework::CommandHandler on_command{};
};

inline constexpr std::string_view check_standalone_switch = "--check-standalone";

// Printed by a successful self-check, with a line feed.
inline constexpr std::string_view selfcheck_success_line =
    R"({"standalone":true,"freshProfile":true,"login":true,"ui":true,"inferenceSent":false})";

// Exit codes besides the event loop's own.
inline constexpr int exit_selfcheck_failed = 1;
inline constexpr int exit_fatal = 101;

// Whether any argument (the program path included) is exactly the switch.
bool has_check_standalone_switch(std::span<const std::string> args);

// The public identifier with the NSIS installer type: the only build with the
// updater and UpdateGate.
bool is_update_capable(std::string_view identifier, bool bundle_type_known);

// Builds the configuration on a thread of its own with an 8 MiB stack and
// waits for it. Ends the process with exit code 101 when the thread cannot be
// made or the build fails.
framework::AppConfig build_config_on_own_thread(std::string_view identifier);

// The install self-check, without builder, state or window. Writes the success
// line to standard output and gives 0, or writes the failure line to standard
// error and gives 1. A public build whose installer type is not NSIS fails at
// once without checking anything.
int run_self_check(const framework::AppConfig& config, const StartOptions& options);

// Assembles the application on `engine`: dialogs; UpdateGate in an
// update-capable build; Backend, ConnectionGate, LiveAddress, ShellState and
// ConnectorManager in that order; then the states through which lower rooms
// let higher ones act (BackendTiming, BackendEvents, LocalHome, and
// UpdateStarter in an update-capable build) and the reach room's TailnetReach,
// with the listeners of the rooms above added; the command handler, the setup hook (setup_app), the menu
// listener (handle_app_menu_event) and the app origin's answerer. Fails with
// "Quillmar failed to start: ..." text.
std::expected<framework::App, std::string> build_app(framework::AppConfig config, const StartOptions& options,
                                                     std::shared_ptr<framework::Engine> engine);

// The run-event callback: at exit ends a start in flight, stops the computer
// connectors, then the backend child (bring_up::stop_home_services), and
// last, in a program that is the subreaper of its children, what they left
// to it (platform::end_inherited). Every other event is left to the
// framework.
void on_run_event(const framework::App& app, const framework::RunEvent& event);

// How long the exit waits for work nobody joins (bring-ups, the home move,
// pollers, connector threads) to end before the process ends regardless.
inline constexpr std::chrono::milliseconds exit_drain_limit{5000};

using EngineFactory = std::function<std::expected<std::shared_ptr<framework::Engine>, std::string>()>;

// The program, the subreaper of its children from the start: the
// configuration, then the self-check when asked for (the engine is never
// made then), else the application on the engine that make_engine gives,
// run until it exits. Returns the exit code; fatal errors
// end the process with 101 from inside.
int app_main(std::span<const std::string> args, const StartOptions& options, const EngineFactory& make_engine);

}  // namespace qm::main
