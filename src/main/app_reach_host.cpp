/*
 * Lets the reach code use an application that may already be gone. Operations first turn the weak
 * handle into a strong one through app(), and the mutex covers only that step and attach(), so the
 * folder, state, phase and restart calls run without it. When the application is gone, the result
 * is an error, a default state, phase off, a dropped event or an answer of exiting, depending on
 * what the method can return.
 */
#include "main/app_reach_host.h"

#include "bring_up/bring_up_texts.h"
#include "bring_up/local_home.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "shell/shell_state.h"

namespace qm::main {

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
    if (!app) return std::unexpected(std::string(bring_up::app_exiting));
    auto dirs = places::app_dirs(app->path());
    if (!dirs) return std::unexpected(dirs.error());
    return dirs->data;
}

// A vanished application and folders that cannot be resolved both give a default state, with no
// error to tell the two apart.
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
    if (!app) return std::unexpected(std::string(bring_up::app_exiting));
    auto dirs = places::app_dirs(app->path());
    if (!dirs) return std::unexpected(dirs.error());
    // Under the state-file lock every writer of local-server.json shares, so a
    // stop, a hold or the bring-up's record and this change never undo each other.
    auto updated = places::update_local_state(
        dirs->state, dirs->data, [&](records::LocalState& state) -> std::expected<places::Save, std::string> {
            // The callback edits the state in place and its answer decides whether to save; false
            // asks for no save and is not itself an error.
            return change(state) ? places::Save::yes : places::Save::no;
        });
    if (!updated) return std::unexpected(updated.error());
    return {};
}

places::HomePhase AppReachHost::phase() {
    auto app = this->app();
    return app ? bring_up::home_phase(*app) : places::HomePhase::off;
}

void AppReachHost::emit_reach(const nlohmann::json& payload) {
    if (auto app = this->app()) (void)app->emit(reach::reach_event, payload.dump());
}

std::expected<void, std::string> AppReachHost::restart_backend() {
    auto app = this->app();
    if (!app) return std::unexpected(std::string(bring_up::app_exiting));
    return bring_up::start_home_now(*app, true);
}

bool AppReachHost::exiting() {
    auto app = this->app();
    return !app || app->exiting();
}

}  // namespace qm::main
