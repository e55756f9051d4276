/*
 * Installs an update payload and ends the application, or brings the home's services back when
 * that fails. The two public functions meet in UpdateGate: stop_services_for_exit records what was
 * running before it stops the services, and install_stable_update takes that record after a
 * failure to choose what to resume. The connection gate is held through verification and
 * installation and released before any restart.
 */
#include "stable_update/installing.h"

#include <cstdint>
#include <optional>

#include "backend/backend_state.h"
#include "bring_up/connection_gate.h"
#include "bring_up/local_home.h"
#include "live/live_address.h"
#include "shell/shell_state.h"
#include "stable_update/stable_channel.h"
#include "stable_update/update_gate.h"

namespace qm::stable_update {

namespace {

// Looks only at the two bytes that open a Windows executable; the payload as a whole is left to
// update.verify.
bool is_windows_executable(std::string_view payload) { return payload.size() >= 2 && payload.starts_with("MZ"); }

// Takes what the hook recorded, leaving nothing recorded; none when nothing
// was recorded or the record's lock was abandoned.
std::optional<std::uint8_t> take_stopped_services(UpdateGate& gate) {
    // Read and reset under one lock, so one recorded stop leads to one restore at most.
    auto recorded = gate.stopped_services.lock();
    if (recorded.poisoned()) return std::nullopt;
    const std::uint8_t value = *recorded;
    *recorded = services_not_recorded;
    if (value == services_not_recorded) return std::nullopt;
    return value;
}

void restore_stopped_services(const framework::App& app, std::uint8_t stopped) {
    using bring_up::Resume;
    // Any value other than the two named here, such as services_backend_not_running, resumes the
    // services without the home.
    bring_up::resume_home_services(app, stopped == services_backend_was_live      ? Resume::home_with_live_window
                                        : stopped == services_backend_was_running ? Resume::home
                                                                                  : Resume::services_only);
}

}  // namespace

std::expected<void, std::string> install_stable_update(const framework::App& app, const updater::Update& update,
                                                       std::string payload) {
    if (!is_windows_executable(payload)) return std::unexpected(std::string(installer_mismatch_text));
    auto& gate_state = app.state<UpdateGate>();
    auto& shell = app.state<shell::ShellState>();

    std::expected<std::filesystem::path, updater::UpdaterError> installed =
        std::unexpected(updater::UpdaterError{updater::UpdaterErrorKind::install_failed});
    {
        // Taken without waiting: a bring-up under way (or one that failed holding it) refuses the install.
        auto gate = app.state<bring_up::ConnectionGate>().gate.try_lock();
        if (!gate || gate->poisoned()) return std::unexpected(std::string(backend_starting_text));
        if (shell.setup_running.load()) return std::unexpected(std::string(setup_running_text));
        // Verification comes first, so a payload that fails it never reaches install. The error is
        // kept instead of returned, which sends both kinds of failure through the restore step
        // below.
        if (auto verified = update.verify(payload); !verified) {
            installed = std::unexpected(verified.error());
        } else {
            installed = update.install(payload, installer_file_name(update.version()));
        }
        // clear() alone may keep the capacity; shrink_to_fit asks for the installer's memory back
        // before services are resumed.
        payload.clear();
        payload.shrink_to_fit();
    }  // the gate goes first, so that a restarted backend can take it

    if (installed) {
        app.exit(0);
        return {};
    }
    if (auto stopped = take_stopped_services(gate_state)) restore_stopped_services(app, *stopped);
    return std::unexpected(std::string(launch_failed_text));
}

void stop_services_for_exit(const framework::App& app) {
    auto& gate = app.state<UpdateGate>();
    auto& backend = app.state<backend::Backend>();

    // Worked out before the stop below, which would end the very state being recorded. With the
    // backend on port 5000, a live address on 5000 gives services_backend_was_live, and one on
    // another port gives services_backend_was_running.
    std::uint8_t running = services_backend_not_running;
    if (const auto port = backend::backend_port(backend))
        running = live::live_address_port(app.state<live::LiveAddress>()) == *port ? services_backend_was_live : services_backend_was_running;
    {
        auto recorded = gate.stopped_services.lock();
        if (!recorded.poisoned()) *recorded = running;
    }
    bring_up::stop_home_services(app);
}

}  // namespace qm::stable_update
