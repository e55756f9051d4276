#include "main/app_main.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "backend/backend_state.h"
#include "backend/selfcheck.h"
#include "bundle/app_origin.h"
#include "commands/dispatcher.h"
#include "connector/connector_manager.h"
#include "framework/paths.h"
#include "main/app_windows.h"
#include "main/bring_up.h"
#include "main/configuration.h"
#include "main/connection_gate.h"
#include "main/live_address.h"
#include "main/live_requests.h"
#include "main/live_session.h"
#include "main/navigation_guards.h"
#include "main/setup.h"
#include "shell/backend_launcher.h"
#include "shell/live_services.h"
#include "platform/process.h"
#include "shell/shell_state.h"
#include "stable_update/update_gate.h"

namespace qm::main {

namespace {

constexpr std::size_t config_thread_stack = 8 * 1024 * 1024;

[[noreturn]] void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(exit_fatal);
}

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

// What the shell's windows use of start-up; the shell sits below this room.
void install_shell_hooks() {
    shell::set_backend_launcher(shell::BackendLauncher{spawn_backend_thread, connect_local_backend});
    shell::LiveServices services;
    services.live_address_url = [](const framework::App& app) { return live_address_url(app.state<LiveAddress>()); };
    services.live_address_set = [](const framework::App& app, std::string_view url, std::uint16_t port) {
        live_address_set(app.state<LiveAddress>(), url, port);
    };
    services.is_live_address_url = [](const framework::App& app, const net::Url& address) {
        return is_live_address_url(app.state<LiveAddress>(), address);
    };
    services.live_window_capability = live_window_capability;
    services.post_open_live_window = post_open_live_window;
    services.guard_app_navigation = guard_app_navigation;
    services.deny_new_window = deny_new_window;
    services.guard_live_navigation = [](const framework::App& app) -> framework::NavigationGuard {
        return [app, live = app.state<LiveAddress>()](const net::Url& url) {
            return guard_live_navigation(app, live, url);
        };
    };
    services.guard_live_download = [](const framework::App& app) -> framework::DownloadRequestHandler {
        return [live = app.state<LiveAddress>()](const framework::Window& window,
                                                 const framework::DownloadRequested& download) {
            return guard_live_download(live, window, download);
        };
    };
    services.guard_external_navigation = [](const framework::App& app,
                                            std::uint16_t port) -> framework::NavigationGuard {
        return [app, port](const net::Url& url) { return guard_external_navigation(app, port, url); };
    };
    services.is_update_capable = is_update_capable_app;
    shell::set_live_services(services);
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
    if (made != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(made));
    pthread_join(thread, nullptr);
    if (!job.config) fatal("the generated application context panicked during creation");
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
    if (is_update_capable(config.identifier, options.bundle_type_known)) {
        builder.manage<stable_update::UpdateGate>();
        // The framework's updater joins here, in this build only.
    }
    builder.manage<backend::Backend>()
        .manage<ConnectionGate>()
        .manage<LiveAddress>()
        .manage<shell::ShellState>()
        .manage<connector::ConnectorManager>();
    install_shell_hooks();
    builder.on_command(commands::invoke_dispatch).setup(setup_app).on_menu_event(handle_app_menu_event);
    if (options.bundle) {
        builder.app_scheme([bundle = options.bundle, policy = config.security_policy](const framework::AppRequest& r) {
            return answer_app_origin(*bundle, policy, r);
        });
    }
    if (options.resource_dir) builder.resource_dir(*options.resource_dir);
    auto app = builder.build(std::move(config), std::move(engine));
    if (!app) return std::unexpected("Quillmar failed to start: " + app.error());
    return app;
}

void on_run_event(const framework::App& app, const framework::RunEvent& event) {
    if (event.kind != framework::RunEventKind::exit) return;
    connector::stop_all_connectors(app.state<connector::ConnectorManager>());
    backend::backend_stop(app.state<backend::Backend>());
}

int app_main(std::span<const std::string> args, const StartOptions& options, const EngineFactory& make_engine) {
    platform::ignore_sigpipe();
    framework::AppConfig config = build_config_on_own_thread(options.identifier);
    if (has_check_standalone_switch(args)) return run_self_check(config, options);
    auto engine = make_engine();
    if (!engine) fatal("Quillmar failed to start: " + engine.error());
    auto app = build_app(std::move(config), options, std::move(*engine));
    if (!app) fatal(app.error());
    return app->run(on_run_event);
}

}  // namespace qm::main
