#include "main/app_reach_host.h"

#include "bring_up/bring_up.h"
#include "places/state_files.h"
#include "shell/shell_state.h"

namespace qm::main {

namespace {

constexpr std::string_view app_gone = "Quillmar 正在退出";

// Every change that reach makes to local-server.json is a load, change and
// save under this lock, so two of them never undo each other.
std::mutex& local_state_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void AppReachHost::attach(const framework::App& app) {
    std::lock_guard lock(mutex_);
    app_ = framework::WeakApp(app);
}

std::optional<framework::App> AppReachHost::app() {
    std::lock_guard lock(mutex_);
    return app_.lock();
}

std::expected<std::filesystem::path, std::string> AppReachHost::data_dir() {
    auto app = this->app();
    if (!app) return std::unexpected(std::string(app_gone));
    auto dirs = places::app_dirs(app->path());
    if (!dirs) return std::unexpected(dirs.error());
    return dirs->data;
}

records::LocalState AppReachHost::load_local_state() {
    auto app = this->app();
    if (!app) return {};
    auto dirs = places::app_dirs(app->path());
    if (!dirs) return {};
    return places::load_local_state(dirs->state, dirs->data);
}

std::expected<void, std::string> AppReachHost::update_local_state(
    const std::function<bool(records::LocalState&)>& change) {
    auto app = this->app();
    if (!app) return std::unexpected(std::string(app_gone));
    auto dirs = places::app_dirs(app->path());
    if (!dirs) return std::unexpected(dirs.error());
    std::lock_guard lock(local_state_lock());
    records::LocalState state = places::load_local_state(dirs->state, dirs->data);
    if (!change(state)) return {};
    return places::save_local_state(dirs->state, state);
}

std::string AppReachHost::phase() {
    auto app = this->app();
    return app ? shell::current_phase(*app) : std::string("off");
}

void AppReachHost::emit_reach(const nlohmann::json& payload) {
    if (auto app = this->app()) (void)app->emit(reach::reach_event, payload.dump());
}

std::expected<void, std::string> AppReachHost::restart_backend() {
    auto app = this->app();
    if (!app) return std::unexpected(std::string(app_gone));
    return bring_up::connect_local_backend(*app, true);
}

bool AppReachHost::exiting() {
    auto app = this->app();
    return !app || app->exiting();
}

}  // namespace qm::main
