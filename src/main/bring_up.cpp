/*
 * Brings up the local backend on a detached thread and reports a failure to the user.
 * spawn_backend_thread counts the thread and runs start_backend_thread, which turns an error from
 * connect_local_backend into a line on standard error and a title on the main window.
 * connect_local_backend works in a fixed order: choose the backend, stop the old one, start the
 * new one, record its port, hand over its child process, open the live session if asked, then
 * start the connectors.
 */
#include "main/bring_up.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "backend/backend_state.h"
#include "main/connection_gate.h"
#include "main/error_line.h"
#include "main/connector_startup.h"
#include "main/live_session.h"
#include "model_settings/model_env.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "shell/local_server_status.h"
#include "reach/tailnet_reach.h"
#include "shell/running_home.h"

namespace qm::main {

namespace fs = std::filesystem;

namespace {

// Guards the value in timing_slot(); readers get a copy, so a bring-up does not hold this mutex
// while it waits for health.
std::mutex timing_m;
std::atomic<std::size_t> running_threads{0};
BringUpTiming& timing_slot() {
    static BringUpTiming timing;
    return timing;
}

// A developer's backend.json is a few lines; anything far larger is not one.
constexpr std::size_t backend_json_cap = 1024 * 1024;

// backend.json as UTF-8 text; none for every reason it cannot be read (a
// folder or a pipe of that name included: nothing here waits on it).
std::optional<std::string> read_utf8_file(const fs::path& path) {
    auto text = platform::read_file(path, backend_json_cap);
    if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

bool is_regular_file_at(const fs::path& path) {
    // With the error_code overload, a missing or unreadable path counts as false instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Which backend this bring-up starts.
struct InstalledRuntime {
    fs::path executable;
};
using BackendMode = std::variant<InstalledRuntime, backend::DevBackendConfig>;

}  // namespace

void set_bring_up_timing(BringUpTiming timing) {
    std::lock_guard lock(timing_m);
    timing_slot() = timing;
}

BringUpTiming bring_up_timing() {
    std::lock_guard lock(timing_m);
    return timing_slot();
}

std::string io_error_string(const std::error_code& error) {
    // Any other category gives its numbers a meaning of its own, so there the category's own
    // message is used.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return platform::os_error_text(error.value());
    return error.message();
}

void spawn_backend_thread(const framework::App& app, bool open_live) {
    // Counted before the thread exists, so a started thread is never missing from
    // backend_threads_running().
    ++running_threads;
    try {
        std::thread([app, open_live]() mutable {
            {
                const framework::App own = std::move(app);
                start_backend_thread(own, open_live);
            }
            // Counted down only once this thread holds nothing of the application.
            --running_threads;
        }).detach();
    } catch (const std::system_error&) {
        framework::fatal("failed to spawn thread");
    }
}

std::size_t backend_threads_running() { return running_threads.load(); }

void start_backend_thread(const framework::App& app, bool open_live) {
    std::expected<void, std::string> result;
    // An exception leaving a detached thread's function would terminate the whole process, so both
    // handlers log and return.
    try {
        result = connect_local_backend(app, open_live);
    } catch (const std::exception& e) {
        // A fault in the bring-up ends this thread only; the gate it held is
        // poisoned by now, so later bring-ups refuse at once.
        write_error_line("backend bring-up thread panicked: ", e.what());
        return;
    } catch (...) {
        write_error_line("backend bring-up thread panicked", "");
        return;
    }
    // Success includes the case where neither a runtime nor a readable backend.json was found and
    // nothing was started.
    if (result) return;
    write_error_line("连接后端失败: ", result.error());
    if (auto main_window = app.get_window("main"))
        (void)main_window->set_title(app.config().product_name + " · 没有连上后端：" + result.error());
}

std::expected<void, std::string> connect_local_backend(const framework::App& app, bool open_live) {
    // Held until this function returns, so two bring-ups cannot interleave their stop, start and
    // store steps; a second caller waits here for the first to finish.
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
    const fs::path runtime = *resource_dir / "runtime" / "peldacode-runtime.exe";
    const auto model_settings = model_settings::model_env_path(*config_dir, *data_dir);

    BackendMode mode;
    // The installed runtime wins: backend.json is not even read when the runtime is a regular
    // file.
    if (is_regular_file_at(runtime)) {
        mode = InstalledRuntime{runtime};
    } else {
        // Neither the runtime nor a developer backend: nothing to bring up.
        const auto text = read_utf8_file(*config_dir / "backend.json");
        // This return comes before backend_stop, so a backend that is already running stays as it
        // is.
        if (!text) return {};
        auto dev = backend::read_dev_backend_config(*text);
        if (!dev) return std::unexpected(dev.error());
        // Model settings, when there are any, replace the env_file that backend.json gave.
        if (model_settings) dev->env_file = *model_settings;
        mode = std::move(*dev);
    }

    std::error_code made;
    // Must come before the owner key, the home and the log, which all live under this folder; a
    // folder that already exists is not an error.
    fs::create_directories(*data_dir, made);
    if (made) return std::unexpected(io_error_string(made));

    auto& backend_state = app.state<backend::Backend>();
    // The old backend goes first because the new one is given the same home folder and log file.
    backend::backend_stop(backend_state);
    shell::emit_local_server_status(app, "starting");

    const auto owner_key = backend::load_or_create_owner_key(*data_dir / "owner-key");
    if (!owner_key) return std::unexpected(owner_key.error());

    const fs::path home = *data_dir / "home";
    const fs::path log = *data_dir / "backend.log";
    const auto wait = bring_up_timing().health_wait;
    // The variant picks the start function at compile time. Both get the same home, web folder,
    // log, key and wait; the installed runtime also gets the model settings and the version, while
    // a developer backend carries its settings in env_file.
    auto started = std::visit(
        [&](const auto& chosen) -> std::expected<backend::StartedBackend, std::string> {
            if constexpr (std::is_same_v<std::decay_t<decltype(chosen)>, InstalledRuntime>) {
                return backend::start_installed_backend(chosen.executable, model_settings, home, web, log, *owner_key,
                                                        app.config().version, wait);
            } else {
                return backend::start_dev_backend(chosen, home, web, log, *owner_key, wait);
            }
        },
        mode);
    if (!started) {
        shell::emit_local_server_status(app, "failing");
        return std::unexpected(started.error());
    }

    const std::uint16_t port = started->port;
    // The child is not in backend_state yet, so backend_stop could not reach it; on failure it is
    // killed here, then waited for so that it is reaped.
    if (auto recorded = shell::record_local_server_running(app, port); !recorded) {
        (void)started->child.kill();
        (void)started->child.wait();
        return std::unexpected(recorded.error());
    }
    // A home shared on the tailnet whose site forwards to another port is published again.
    if (auto* tailnet = app.try_state<reach::TailnetReach>()) tailnet->backend_running(port);
    // Ownership of the child moves to backend_state here, and from now on backend_stop is the way
    // to end it.
    if (auto stored = backend::backend_store_child(backend_state, std::move(started->child), started->launch);
        !stored)
        return std::unexpected(stored.error());

    if (open_live) {
        // The session uses the same key the backend was started with. If it cannot open, the
        // backend is stopped too, so an error here does not leave a running backend without its
        // window.
        if (auto session = open_live_session(port, *owner_key, app); !session) {
            backend::backend_stop(backend_state);
            return std::unexpected(session.error());
        }
    }
    spawn_connector_startup(app);
    return {};
}

}  // namespace qm::main
