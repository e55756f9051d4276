#include "bring_up/bring_up.h"

#include <atomic>
#include <optional>
#include <variant>

#include "backend/backend_source.h"
#include "backend/backend_state.h"
#include "backend/backend_timing.h"
#include "backend/model_env.h"
#include "bring_up/backend_events.h"
#include "bring_up/connection_gate.h"
#include "bring_up/running_home.h"
#include "live/live_session.h"
#include "live/live_windows.h"
#include "platform/files.h"
#include "work/detached_thread.h"
#include "work/error_line.h"

namespace qm::bring_up {

namespace fs = std::filesystem;

namespace {

std::atomic<std::size_t> running_threads{0};

backend::HealthWait health_wait(const framework::App& app) {
    const auto* timing = app.try_state<backend::BackendTiming>();
    return timing ? timing->health_wait : backend::HealthWait{};
}

void discard(platform::Child& child) {
    (void)child.kill();
    (void)child.wait();
}

}  // namespace

void spawn_backend_thread(const framework::App& app, bool open_live) {
    ++running_threads;
    work::spawn_detached("backend bring-up thread", [app, open_live]() mutable {
        {
            const framework::App own = std::move(app);
            start_backend_thread(own, open_live);
        }
        // Counted down only once this thread holds nothing of the application.
        --running_threads;
    });
}

std::size_t backend_threads_running() { return running_threads.load(); }

void start_backend_thread(const framework::App& app, bool open_live) {
    // An exception here ends the thread through spawn_detached; the gate it
    // held is poisoned by then, so later bring-ups refuse at once.
    const auto result = connect_local_backend(app, open_live);
    if (result) return;
    work::write_error_line("连接后端失败: ", result.error());
    // On the main thread, so after the setup hook that opens "main" (and
    // starts this thread first) has returned.
    (void)app.run_on_main_thread([app, title = app.config().product_name + " · 没有连上后端：" + result.error()] {
        if (auto main_window = app.get_window("main")) (void)main_window->set_title(title);
    });
}

std::expected<void, std::string> connect_local_backend(const framework::App& app, bool open_live) {
    auto gate = app.state<ConnectionGate>().gate.lock();
    if (gate.poisoned()) return std::unexpected("本机服务状态不可用，请稍后重试。");

    const auto& paths = app.path();
    const auto config_dir = paths.app_config_dir();
    if (!config_dir) return std::unexpected(config_dir.error());
    const auto data_dir = paths.app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    const auto resource_dir = paths.resource_dir();
    if (!resource_dir) return std::unexpected(resource_dir.error());

    const fs::path web = *resource_dir / "web";
    const auto model_settings = backend::model_env_path(*config_dir, *data_dir);

    auto source = backend::find_backend_source(*resource_dir, *config_dir);
    if (!source) return std::unexpected(source.error());
    // Neither the runtime nor a developer backend: nothing to bring up.
    if (!*source) return {};

    // A new live window follows the backend's start: the engine gets its view
    // ready meanwhile. An open one is only moved to the new address.
    const bool new_live_window = open_live && !app.get_window(live::live_label);
    framework::WindowHint live_window_hint = new_live_window ? app.expect_window() : framework::WindowHint();
    if (auto* dev = std::get_if<backend::DevBackendConfig>(&**source); dev && model_settings)
        dev->env_file = *model_settings;

    // The owner key goes in here: the folder is ours alone, as the configuration folder is.
    if (auto made = platform::create_private_dir(*data_dir); !made) return std::unexpected(made.error());

    const BackendEvents& events = backend_events(app);
    auto& backend_state = app.state<backend::Backend>();
    backend::backend_stop(backend_state);
    events.report_phase(app, "starting");

    const auto owner_key = backend::load_or_create_owner_key(*data_dir / "owner-key");
    if (!owner_key) return std::unexpected(owner_key.error());

    const fs::path home = *data_dir / "home";
    const fs::path log = *data_dir / "backend.log";
    const auto wait = health_wait(app);
    auto started = std::visit(
        [&](const auto& chosen) -> std::expected<backend::StartedBackend, std::string> {
            if constexpr (std::is_same_v<std::decay_t<decltype(chosen)>, backend::InstalledRuntime>) {
                return backend::start_installed_backend(chosen.executable, model_settings, home, web, log, *owner_key,
                                                        app.config().version, wait);
            } else {
                return backend::start_dev_backend(chosen, home, web, log, *owner_key, wait);
            }
        },
        **source);
    if (!started) {
        events.report_phase(app, "failing");
        return std::unexpected(started.error());
    }

    // A quit while the backend came up: nothing of this start is recorded,
    // and no child of it outlives the exit-time stop.
    if (app.exiting()) {
        discard(started->child);
        return std::unexpected(std::string(app_exiting));
    }
    const std::uint16_t port = started->port;
    if (auto recorded = record_local_server_running(app, port); !recorded) {
        discard(started->child);
        return std::unexpected(recorded.error());
    }
    // Asked again with the child lock held, which the exit-time stop takes too.
    auto exiting = [&app]() -> std::optional<std::string> {
        if (app.exiting()) return std::string(app_exiting);
        return std::nullopt;
    };
    if (auto stored =
            backend::backend_store_child(backend_state, std::move(started->child), started->launch, exiting);
        !stored)
        return std::unexpected(stored.error());

    if (open_live) {
        if (auto session = live::open_live_session(port, *owner_key, app); !session) {
            backend::backend_stop(backend_state);
            return std::unexpected(session.error());
        }
    }
    events.report_up(app, port);
    return {};
}

}  // namespace qm::bring_up
