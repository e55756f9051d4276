#include "shell/setup_task.h"

#include <system_error>

#include "backend/backend_source.h"
#include "backend/backend_state.h"
#include "backend/launch.h"
#include "bring_up/local_home.h"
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

// The setup's steps up to the home's start, within its piece of work.
std::expected<void, std::string> prepare_local_home(const framework::App& app, const places::AppDirs& dirs,
                                                    const records::LocalChoice& choice, bring_up::StoppedHome& work) {
    const bool installed = places::load_local_state(dirs.state, dirs.data).installed;
    const bool packaged = bring_up::runtime_installed(app);
    const auto name = clip_text(choice.name, owner_name_limit);
    if (auto marked = places::write_setup_marker(dirs.data, packaged && !installed, name); !marked)
        return std::unexpected(marked.error());
    if (auto key = backend::load_or_create_owner_key(places::HomeLayout{dirs.data}.owner_key()); !key)
        return std::unexpected(key.error());
    emit_local_server_step(app, "database", "done");
    if (cancel_requested(app)) return std::unexpected(std::string(setup_cancelled));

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
    auto started = work.start_now(true);
    if (started) started = require_running(app);
    if (!started) {
        emit_local_server_step(app, "start", "failed");
        return std::unexpected("start: " + started.error());
    }
    emit_local_server_step(app, "start", "done");

    if (cancel_requested(app)) {
        bring_up::stop_home(app, std::nullopt);
        (void)places::update_local_state(dirs.state, dirs.data, [](records::LocalState& state) {
            state.run = false;
            return places::Save::yes;
        });
        bring_up::set_home_phase(app, bring_up::HomePhase::off);
        return std::unexpected(std::string(setup_cancelled));
    }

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
