/*
 * Turns a request to start or stop sharing the browser or the desktop into one command for the
 * home's connector child. The request builders settle which flags may go together; run_share_task
 * checks the request against the running entry, asks the user if it is a start, checks again and
 * sends. The operation lock is held throughout, so requests pass one at a time, while the state
 * lock is let go for the dialog so that supervisors can go on applying reports. The locks are
 * taken in the order operation, then state.
 */
#include "connector/sharing.h"

#include <algorithm>

#include "connector/computers_window.h"
#include "connector/connector_manager.h"
#include "connector/connector_texts.h"
#include "connector/identifiers.h"
#include "connector/registrations.h"

namespace qm::connector {

namespace {

using records::ShareState;

bool is_busy(std::uint8_t state) { return state >= 1 && state <= 6; }
// Each takeover state is also a busy one, but 1 and 3 are busy only: a desktop in state 3 refuses
// a second start for its own home, yet does not keep another home's desktop from starting with
// control.
bool is_takeover(std::uint8_t state) { return state == 2 || state == 4 || state == 5 || state == 6; }

struct DialogText {
    std::string_view title;
    std::string_view confirm;
    std::string_view text;
};

// The tests run from the widest permission to the narrowest, because a request from
// browser_share_request that has login also has control and a task code. Testing the task code
// first would show the task text for a request that also allows login.
DialogText dialog_for(const ShareRequest& r) {
    if (r.desktop && r.allow_control)
        return {desktop_control_title, desktop_control_button, desktop_control_text};
    if (r.desktop)
        return {desktop_view_title, desktop_view_button, desktop_view_text};
    if (r.allow_login)
        return {browser_share_title, browser_share_button, browser_login_text};
    if (r.allow_control)
        return {browser_share_title, browser_share_button, browser_control_text};
    if (r.task_code)
        return {browser_share_title, browser_share_button, browser_task_text};
    return {browser_share_title, browser_share_button, browser_view_text};
}

ShareRecord& surface_of(ConnectorEntry& entry, bool desktop) {
    return desktop ? entry.desktop_share : entry.browser_share;
}

}  // namespace

ShareRequest desktop_share_request(std::string registration_id, bool share, std::optional<bool> allow_control) {
    // Control asked for on a stop is dropped without an error: share false with allow_control true
    // gives allow_control false.
    return ShareRequest{.registration_id = std::move(registration_id),
                        .desktop = true,
                        .share = share,
                        .allow_control = share && allow_control.value_or(false),
                        .allow_login = false,
                        .task_code = std::nullopt};
}

std::expected<ShareRequest, std::string> browser_share_request(std::string registration_id, bool share,
                                                               std::optional<std::string> task_code,
                                                               std::optional<bool> allow_control,
                                                               std::optional<bool> allow_login) {
    const bool control = allow_control.value_or(false);
    const bool login = allow_login.value_or(false);
    // The three checks form a chain: login needs control, control needs a task code, and a code
    // needs a start. A stop that asks for control therefore fails either way, without a code at
    // the second check and with one at the third.
    if (login && !control) return std::unexpected(std::string(login_needs_control));
    if (control && !task_code) return std::unexpected(std::string(control_needs_task_code));
    if (task_code && (!share || !is_hex32(*task_code))) return std::unexpected(std::string(task_code_invalid));
    return ShareRequest{.registration_id = std::move(registration_id),
                        .desktop = false,
                        .share = share,
                        .allow_control = control,
                        .allow_login = login,
                        .task_code = std::move(task_code)};
}

std::expected<void, std::string> run_share_task(const framework::App& app, const framework::Caller& window,
                                                const ShareRequest& request) {
    auto& manager = app.state<ConnectorManager>();
    auto operation = manager.operation.lock();
    if (operation.poisoned()) return std::unexpected(std::string(config_busy));
    auto connections = loaded_connections(app);
    if (!connections) return std::unexpected(connections.error());

    records::Registration registration;
    std::uint64_t start_number = 0;
    std::string generation;
    {
        auto state = manager.state.lock();
        if (state.poisoned()) return std::unexpected(std::string(state_busy));
        const records::Registration* found = nullptr;
        if (state->configuration) {
            const auto& all = state->configuration->registrations;
            const auto it = std::find_if(all.begin(), all.end(), [&](const auto& r) {
                return r.enabled && r.home_instance_id == request.registration_id;
            });
            if (it != all.end()) found = &*it;
        }
        if (!found) return std::unexpected(std::string(registration_gone));
        const auto entry = state->connectors.find(request.registration_id);
        const bool ready = entry != state->connectors.end() && entry->second.status == ConnectorStatus::online &&
                           surface_of(entry->second, request.desktop).generation.has_value();
        if (!ready) {
            // A stop with no online surface to receive it counts as done; only a start is an
            // error.
            if (request.share) return std::unexpected(std::string(share_unsupported));
            return {};
        }
        const ShareRecord& record = surface_of(entry->second, request.desktop);
        if (request.share && is_busy(record.state)) return std::unexpected(std::string(share_in_progress));
        if (!request.share && (record.state == 0 || record.state == 6 || record.state == 7)) return {};
        if (request.desktop && request.share && request.allow_control) {
            // This looks at the requesting home's entry too, but a takeover state there was
            // already refused as busy, so a match here belongs to another home.
            const bool taken = std::any_of(state->connectors.begin(), state->connectors.end(), [](const auto& e) {
                return e.second.desktop_share.generation && is_takeover(e.second.desktop_share.state);
            });
            if (taken) return std::unexpected(std::string(desktop_control_taken));
        }
        // Copied out, since found and record point into data that may change once the lock is
        // released.
        registration = *found;
        start_number = entry->second.start_number;
        generation = *record.generation;
    }

    if (request.share) {
        const DialogText dialog = dialog_for(request);
        if (!ask_native_dialog(app, std::string(dialog.title),
                               share_message(registration.origin, registration.name, dialog.text),
                               std::string(dialog.confirm)))
            return std::unexpected(std::string(share_cancelled));
    }
    // The window as it is now: the page may have moved on while the dialog was open.
    framework::Caller now{.label = window.label, .url = std::nullopt, .sole_webview = window.sole_webview};
    if (const auto live = app.get_window(window.label)) {
        if (auto url = live->parsed_url()) now.url = std::move(*url);
    }
    if (auto still = require_computers_window(now); !still) return still;

    // The lock was free during the dialog, so the child may have been restarted meanwhile.
    // Approval given for start number 4 must not reach a child that now runs as 5, so number and
    // generation are compared with those noted before the dialog.
    auto state = manager.state.lock();
    if (state.poisoned()) return std::unexpected(std::string(state_busy));
    const auto entry = state->connectors.find(request.registration_id);
    if (entry == state->connectors.end() || entry->second.status != ConnectorStatus::online ||
        entry->second.start_number != start_number || manager.exiting.load() ||
        surface_of(entry->second, request.desktop).generation != generation)
        return std::unexpected(std::string(connection_changed));
    if (!entry->second.child) return std::unexpected(std::string(connection_stopped));
    const PreviewCommand command{.generation = generation,
                                 .desktop = request.desktop,
                                 .start = request.share,
                                 .task_code = request.task_code,
                                 .allow_control = request.allow_control,
                                 .allow_login = request.allow_login};
    if (auto sent = send_connector_command(*entry->second.child, command); !sent) return sent;
    ShareRecord& record = surface_of(entry->second, request.desktop);
    const auto next = !request.share ? ShareState::stopping
                      : (request.desktop && request.allow_control) ? ShareState::starting_with_control
                                                                   : ShareState::starting;
    // Recorded only after a successful send, and under the same lock, so the supervisor cannot
    // apply the child's answer first. apply_preview_report accepts sharing_with_control only from
    // starting_with_control and would drop an answer handled before this line.
    record.state = static_cast<std::uint8_t>(next);
    return {};
}

}  // namespace qm::connector
