#include "main/app_main.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "backend/backend_state.h"
#include "backend/selfcheck.h"
#include "bring_up/backend_events.h"
#include "bring_up/connection_gate.h"
#include "bring_up/home_children.h"
#include "bring_up/local_home.h"
#include "bundle/app_origin.h"
#include "commands/dispatcher.h"
#include "connector/connector_manager.h"
#include "connector/secret_service_store.h"
#include "connector/startup.h"
#include "framework/paths.h"
#include "gray_update/update_search.h"
#include "main/app_reach_host.h"
#include "live/live_address.h"
#include "live/live_session.h"
#include "live/update_starter.h"
#include "main/configuration.h"
#include "main/setup.h"
#include "main/workspace_menu.h"
#include "platform/installer_type.h"
#include "platform/process.h"
#include "platform/subreaper.h"
#include "reach/tailnet_reach.h"
#include "shell/local_server_status.h"
#include "shell/shell_state.h"
#include "stable_update/update_gate.h"
#include "updater/updater_settings.h"
#include "work/detached_thread.h"
#include "work/fatal.h"

namespace qm::main {

namespace {

constexpr std::size_t config_thread_stack = 8 * 1024 * 1024;

void write_line(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

struct ConfigJob {
    std::string identifier;
    std::optional<framework::AppConfig> config;
};

void* build_config_thread(void* arg) {
    auto* job = static_cast<ConfigJob*>(arg);
    try {
        job->config = build_context_config(job->identifier);
    } catch (...) {
        job->config.reset();
    }
    return nullptr;
}

// The rooms below act on what the rooms above do through the states they
// own; here, where the application comes together, the rooms above add
// their listeners: the shell shows the phase, the connectors start after
// each fully successful bring-up and stop before the backend at exit, the
// reach room publishes a shared home again when it comes up on another port
// and stops that refresh at exit, and the updates room fills in what
// UpdateStarter starts.
void connect_rooms(const framework::App& app) {
    auto& events = app.state<bring_up::BackendEvents>();
    events.on_phase([](const framework::App& a, places::HomePhase) { shell::emit_local_server_status(a); });
    events.on_work([](const framework::App& a) { shell::emit_local_server_status(a); });
    events.on_up([](const framework::App& a, std::uint16_t) { connector::spawn_connector_startup(a); });
    events.on_running([](const framework::App& a, std::uint16_t port) {
        a.state<reach::TailnetReach>().backend_running(port);
    });
    events.on_stopping([](const framework::App& a) { a.state<reach::TailnetReach>().shutdown(); });
    events.on_stopping([](const framework::App& a) {
        auto& connectors = a.state<connector::ConnectorManager>();
        connector::stop_all_connectors(connectors);
        // Their start-up and supervisor threads read the program's static
        // tables: let them end before the process tears those down.
        (void)connectors.wait_for_threads(std::chrono::seconds(5));
    });
    // An installer that could not start: the connectors may start again.
    events.on_resuming([](const framework::App& a) {
        a.state<connector::ConnectorManager>().exiting.store(false);
        connector::spawn_connector_startup(a);
    });
    if (auto* task = app.try_state<live::UpdateStarter>()) task->set_starter(gray_update::start_update_task);
}

// What the children left to this program and has ended is reaped now and
// then, so that no zombie piles up while it runs; the exit ends the rest.
void keep_reaping(const framework::App& app, std::chrono::milliseconds interval) {
    // The timer holds no App: a pending one must not keep the application alive.
    (void)app.runtime().after(interval, [weak = framework::WeakApp(app), interval] {
        const auto alive = weak.lock();
        if (!alive || alive->exiting()) return;
        (void)platform::reap_inherited();
        keep_reaping(*alive, interval);
    });
}

framework::AppResponse answer_app_origin(const bundle::AssetBundle& bundle, std::string_view policy,
                                         const framework::AppRequest& request) {
    return bundle::answer_app_request(bundle, policy, request.url, request.window_origin);
}

}  // namespace

bool has_check_standalone_switch(std::span<const std::string> args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == check_standalone_switch; });
}

bool is_update_capable(std::string_view identifier, bool bundle_type_known) {
    return is_public_identifier(identifier) && bundle_type_known;
}

framework::AppConfig build_config_on_own_thread(std::string_view identifier) {
    ConfigJob job{std::string(identifier), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, config_thread_stack);
    pthread_t thread;
    const int made = pthread_create(&thread, &attr, build_config_thread, &job);
    pthread_attr_destroy(&attr);
    if (made != 0)
        work::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(made));
    pthread_join(thread, nullptr);
    if (!job.config) work::fatal("the generated application context panicked during creation");
    return std::move(*job.config);
}

int run_self_check(const framework::AppConfig& config, const StartOptions& options) {
    if (is_public_identifier(config.identifier) && !options.bundle_type_known) {
        write_line(stderr, selfcheck_marker_refusal);
        return exit_selfcheck_failed;
    }
    const framework::Paths paths(config, options.resource_dir);
    auto checked = [&]() -> std::expected<void, std::string> {
        auto resources = paths.resource_dir();
        if (!resources) return std::unexpected(resources.error());
        return backend::run_install_selfcheck(*resources, config.package.version_text);
    }();
    if (!checked) {
        write_line(stderr, std::string(selfcheck_failure_prefix) + checked.error());
        return exit_selfcheck_failed;
    }
    write_line(stdout, selfcheck_success_line);
    return 0;
}

std::expected<framework::App, std::string> build_app(framework::AppConfig config, const StartOptions& options,
                                                     std::shared_ptr<framework::Engine> engine) {
    framework::Builder builder;
    builder.dialogs();
    if (options.clock) builder.clock(options.clock);
    builder.https_test_transport(options.https_test_transport);
    const bool update_capable = is_update_capable(config.identifier, options.bundle_type_known);
    if (update_capable) {
        builder.manage<stable_update::UpdateGate>();
        builder.updater(std::make_shared<updater::UpdaterRegistration>(updater::UpdaterRegistration{
            config.plugins.value("updater", nlohmann::ordered_json::object()), config.package.version_text,
            platform::InstallerType::nsis, options.installer_launcher}));
    }
    builder.manage<backend::Backend>()
        .manage<bring_up::ConnectionGate>()
        .manage<live::LiveAddress>()
        .manage<shell::ShellState>()
        .manage<connector::ConnectorManager>();
    bring_up::manage_local_home(
        builder.manage<backend::BackendTiming>(options.timing).manage<bring_up::BackendEvents>())
        .manage<work::ChildWork>();
    auto reach_host = std::make_shared<AppReachHost>();
    builder.manage<reach::TailnetReach>(reach_host,
                                        reach::TailscaleAccess{.timings = options.tailscale, .clock = options.clock});
    if (update_capable) builder.manage<live::UpdateStarter>();
    builder.on_command(options.on_command ? options.on_command : commands::invoke_dispatch)
        .setup(options.setup ? options.setup : setup_app)
        .on_menu_event(handle_app_menu_event);
    if (options.bundle) {
        builder.app_scheme([bundle = options.bundle, policy = config.security_policy](const framework::AppRequest& r) {
            return answer_app_origin(*bundle, policy, r);
        });
    }
    if (options.resource_dir) builder.resource_dir(*options.resource_dir);
    auto app = builder.build(std::move(config), std::move(engine));
    if (!app) return std::unexpected("Quillmar failed to start: " + app.error());
    reach_host->attach(*app);
    // "keychain" credentials live in the desktop's keyring, under this
    // application's identifier; without one every keychain use is refused.
    app->state<connector::ConnectorManager>().secret_store =
        std::make_shared<connector::SecretServiceStore>(app->config().identifier);
    connect_rooms(*app);
    if (platform::is_subreaper()) keep_reaping(*app, options.reap_interval);
    bring_up::keep_folder_lock_named(*app, options.folder_look_interval);
    return app;
}

void on_run_event(const framework::App& app, const framework::RunEvent& event) {
    if (event.kind != framework::RunEventKind::exit) return;
    // A restore, a move or a backup cut here fails, and nothing of it stays.
    bring_up::end_child_runs(app);
    // A start in flight ends too, whether or not its backend ever answered.
    bring_up::stop_home_services(app);
    live::end_live_sessions(app);
    // Last, once our children are stopped: what they left to us (a helper in
    // a session of its own, which no stop of a group reaches) goes too.
    if (platform::is_subreaper()) (void)platform::end_inherited();
}

int app_main(std::span<const std::string> args, const StartOptions& options, const EngineFactory& make_engine) {
    platform::ignore_sigpipe();
    // Without it, what a child leaves behind would go to init, out of reach.
    (void)platform::become_subreaper();
    framework::AppConfig config = build_config_on_own_thread(options.identifier);
    if (has_check_standalone_switch(args)) return run_self_check(config, options);
    int code = 0;
    {
        auto engine = make_engine();
        if (!engine) work::fatal("Quillmar failed to start: " + engine.error());
        auto app = build_app(std::move(config), options, std::move(*engine));
        if (!app) work::fatal(app.error());
        code = app->run(on_run_event);
    }
    // Work nobody joins was told to stop when the exit began; no thread of it
    // may run on while the process's statics are torn down.
    if (!work::drain_detached(exit_drain_limit)) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace qm::main
