#include "shell/setup_task.h"

#include <system_error>
#include <utility>

#include "backend/backend_source.h"
#include "backend/backend_state.h"
#include "backend/launch.h"
#include "bring_up/local_home.h"
#include "live/live_address.h"
#include "live/live_session.h"
#include "places/server_list.h"
#include "places/setup_marker.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "platform/text.h"
#include "shell/local_server_status.h"
#include "shell/shell_state.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

bool cancel_requested(const framework::App& app) { return app.state<ShellState>().cancel_setup.load(); }

// What a cancelled setup leaves saved. A first setup (the home was not set
// up here before) leaves the home as not set up, as it found it, so that the
// form is a first setup's again; only the owner's name and e-mail stay. The
// address its start may have recorded goes from the server list too.
// Otherwise only the wish to run is taken back.
void save_cancelled(const places::AppDirs& dirs, const records::LocalState& before) {
    std::optional<std::string> voided;
    (void)places::update_local_state(dirs.state, dirs.data, [&](records::LocalState& state) {
        state.run = false;
        if (!before.installed) {
            state.installed = false;
            state.held = before.held;
            state.held_until = before.held_until;
            state.erased = before.erased;
            if (state.url != before.url) voided = std::exchange(state.url, before.url);
        }
        return places::Save::yes;
    });
    if (!voided) return;
    (void)places::update_server_list(dirs.state, [&](records::ServerList& list) {
        places::forget_server_in_list(list, *voided);
        return places::Save::yes;
    });
}

// The setup cancelled once its start has begun: the start is over (a cancel
// calls it off), the home stops, and a live window its login opened goes, on
// the main thread after any opening posted before.
std::expected<void, std::string> cancel_after_start(const framework::App& app, const places::AppDirs& dirs,
                                                    const records::LocalState& before) {
    bring_up::stop_home(app, std::nullopt);
    save_cancelled(dirs, before);
    (void)app.run_on_main_thread([app] {
        if (live::live_address_port(app.state<live::LiveAddress>()) != 0) live::forget_live_home(app);
    });
    bring_up::set_home_phase(app, bring_up::HomePhase::off);
    return std::unexpected(std::string(setup_cancelled));
}

// The setup's own start. While it is on its way, a cancel calls it off.
std::expected<void, std::string> start_for_setup(const framework::App& app, bring_up::StoppedHome& work) {
    ShellState& shell = app.state<ShellState>();
    shell.setup_starting.store(true);
    // Looked at after the flag is up: a cancel either sees the flag or is seen here.
    auto started = cancel_requested(app) ? std::unexpected(std::string(setup_cancelled)) : work.start_now(true);
    shell.setup_starting.store(false);
    return started;
}

// The setup's steps up to the home's start, within its piece of work.
std::expected<void, std::string> prepare_local_home(const framework::App& app, const places::AppDirs& dirs,
                                                    const records::LocalChoice& choice, bring_up::StoppedHome& work) {
    const records::LocalState before = places::load_local_state(dirs.state, dirs.data);
    const bool packaged = bring_up::runtime_installed(app);
    const auto name = clip_text(choice.name, owner_name_limit);
    if (auto marked = places::write_setup_marker(dirs.data, packaged && !before.installed, name); !marked)
        return std::unexpected(marked.error());
    if (auto key = backend::load_or_create_owner_key(places::HomeLayout{dirs.data}.owner_key()); !key)
        return std::unexpected(std::move(key.error().text));
    emit_local_server_step(app, "database", "done");
    if (cancel_requested(app)) {
        // The home folder made just now would read as a home set up here.
        if (!before.installed) save_cancelled(dirs, before);
        return std::unexpected(std::string(setup_cancelled));
    }

    emit_local_server_step(app, "start", "active");
    const auto email = clip_text(choice.email, owner_email_limit);
    auto saved = places::update_local_state(dirs.state, dirs.data, [&](records::LocalState& state) {
        state.run = true;
        state.held = false;
        state.held_until.reset();
        state.erased.reset();
        if (name) state.owner_name = name;
        if (email) state.owner_email = email;
        return places::Save::yes;
    });
    if (!saved) return std::unexpected(saved.error());
    auto started = start_for_setup(app, work);
    if (started) started = require_running(app);
    if (!started) {
        if (cancel_requested(app)) return cancel_after_start(app, dirs, before);
        emit_local_server_step(app, "start", "failed");
        return std::unexpected("start: " + started.error());
    }
    emit_local_server_step(app, "start", "done");

    if (cancel_requested(app)) return cancel_after_start(app, dirs, before);
    return {};
}

}  // namespace

nlohmann::json reach_not_possible() {
    return {{"ok", false}, {"problem", {{"app", false}, {"reason", "notConnected"}}}};
}

std::optional<std::string> clip_text(const std::optional<std::string>& text, std::size_t limit) {
    if (!text) return std::nullopt;
    std::string out;
    std::size_t kept = 0;
    for (std::string_view rest = platform::trim_white_space(*text); !rest.empty() && kept < limit;) {
        const platform::Utf8Sequence sequence = platform::next_utf8_sequence(rest);
        if (!platform::is_control_character(sequence.character)) {
            out.append(rest.substr(0, sequence.length));
            ++kept;
        }
        rest.remove_prefix(sequence.length);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool claim_setup(const framework::App& app) {
    ShellState& shell = app.state<ShellState>();
    if (shell.setup_running.exchange(true)) return false;
    shell.cancel_setup.exchange(false);
    return true;
}

void release_setup(const framework::App& app) { app.state<ShellState>().setup_running.store(false); }

std::expected<void, std::string> require_running(const framework::App& app) {
    if (bring_up::home_phase(app) != bring_up::HomePhase::running) return std::unexpected(std::string(nothing_runs_here));
    return {};
}

std::expected<void, std::string> run_local_server_setup(const framework::App& app, const records::LocalChoice& choice,
                                                        const ReachOn& reach_on) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    {
        // Setting up is a piece of work on the home: no other verb touches it
        // meanwhile, and its own start is the one that counts.
        auto stopped = bring_up::claim_home_for_work(app, bring_up::HomeWork::setup, std::nullopt);
        if (!stopped) return std::unexpected(std::move(stopped.error().text));
        emit_local_server_step(app, "database", "active");
        if (auto prepared = prepare_local_home(app, *dirs, choice, *stopped); !prepared) {
            // A start asked for meanwhile went with the setup: it ends too,
            // where a home that ran before starts again.
            if (!stopped->was_running()) stopped->keep_stopped();
            return prepared;
        }
    }
    emit_local_server_step(app, "account", "done");
    emit_local_server_step(app, "computer", "done");
    if (choice.reach) {
        emit_local_server_step(app, "reach", "active");
        const nlohmann::json result = reach_on ? reach_on(app) : reach_not_possible();
        const auto ok = result.find("ok");
        if (ok != result.end() && ok->is_boolean() && ok->get<bool>()) {
            emit_local_server_step(app, "reach", "done");
        } else {
            const auto problem = result.find("problem");
            emit_local_server_step(app, "reach", "warn", problem != result.end() ? *problem : nlohmann::json(nullptr));
        }
    }
    return {};
}

}  // namespace qm::shell
