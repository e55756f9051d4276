/*
 * Guards and carries out the commands behind the window that lists paired computers. Two caller
 * checks decide from window label and page URL who may call, and the task functions load the
 * connections before they touch the manager's state. Removal is the longest path: it holds
 * `operation` throughout and takes `state` twice, before and after the confirmation dialog.
 * Refusals travel back as texts in std::expected.
 */
#include "connector/computers_window.h"

#include <algorithm>

#include "connector/connector_manager.h"
#include "connector/connector_texts.h"
#include "connector/registrations.h"
#include "framework/app_scheme.h"
#include "live/app_windows.h"
#include "records/json_writer.h"
#include "shell/caller_check.h"

namespace qm::connector {

std::expected<void, std::string> require_computers_window(const framework::Caller& caller) {
    static constexpr std::array<std::string_view, 1> labels{computers_label};
    switch (shell::check_caller_page(
        caller, {.labels = labels, .path = "/computers.html", .no_query_or_fragment = true})) {
        case shell::CallerVerdict::accepted: return {};
        case shell::CallerVerdict::url_unreadable: return std::unexpected(std::string(computers_caller_unreadable));
        case shell::CallerVerdict::refused: break;
    }
    // The other two verdicts return inside the switch, so a refused caller ends up here.
    return std::unexpected(std::string(computers_only));
}

std::expected<void, std::string> check_computers_open_caller(const framework::Caller& caller) {
    if (caller.label != "prefs") return std::unexpected(std::string(prefs_only));
    // The label was tested first, so a window with another label gets prefs_only even when its URL
    // is missing; only "prefs" itself can get the unreadable text.
    if (!caller.url) return std::unexpected(std::string(computers_caller_unreadable));
    if (!framework::is_app_internal_url(*caller.url) || caller.url->path != shell::shell_page_path)
        return std::unexpected(std::string(prefs_only));
    return {};
}

std::expected<void, std::string> open_computers_window(const framework::App& app) {
    if (!live::build_app_window(app, computers_label, "computers.html", computers_window_title, 760, 760))
        return std::unexpected(std::string(computers_window_failed));
    return {};
}

bool ask_native_dialog(const framework::App& app, std::string title, std::string message, std::string confirm_label) {
    framework::ConfirmDialog dialog;
    dialog.title = std::move(title);
    dialog.message = std::move(message);
    dialog.ok_label = std::move(confirm_label);
    dialog.cancel_label = std::string(cancel_button);
    dialog.kind = framework::DialogKind::info;
    return app.dialogs().confirm(dialog);
}

std::expected<records::ComputersView, std::string> computers_get_task(const framework::App& app) {
    auto& manager = app.state<ConnectorManager>();
    auto connections = loaded_connections(app);
    // The result is needed only for its failure: computers_status reads the configuration from the
    // manager and would return an empty list if none were loaded.
    if (!connections) return std::unexpected(connections.error());
    return computers_status(manager);
}

std::expected<void, std::string> remove_computer_task(const framework::App& app, const std::string& registration_id) {
    auto& manager = app.state<ConnectorManager>();
    // Held until the function returns, dialog included, so no other holder of this lock can change
    // the pairing between the question and the removal.
    auto operation = manager.operation.lock();
    if (operation.poisoned()) return std::unexpected(std::string(config_busy));
    auto connections = loaded_connections(app);
    if (!connections) return std::unexpected(connections.error());

    // A copy, because the dialog needs origin and name after `state` has been released, when a
    // pointer into the registrations would no longer be protected.
    std::optional<records::Registration> found;
    {
        auto state = manager.state.lock();
        if (state.poisoned()) return std::unexpected(std::string(config_busy));
        const auto& registrations = state->configuration->registrations;
        const auto it = std::find_if(registrations.begin(), registrations.end(),
                                     [&](const auto& r) { return r.home_instance_id == registration_id; });
        if (it != registrations.end()) found = *it;
    }
    // An unknown id counts as already removed: success, without a dialog.
    if (!found) return {};
    if (!ask_native_dialog(app, std::string(remove_title), remove_computer_message(found->origin, found->name),
                           std::string(remove_button)))
        return std::unexpected(std::string(remove_cancelled));

    // Locked afresh after the answer, so the open dialog holds up nobody who needs `state`; the
    // poison test is repeated because another thread may have failed meanwhile.
    auto state = manager.state.lock();
    if (state.poisoned()) return std::unexpected(std::string(config_busy));
    auto removed = remove_registration(*connections, *state->configuration, registration_id, *manager.secret_store,
                                       state->connectors);
    if (!removed) return removed;
    // Reached only after a successful removal; a failed one keeps the entry. Erasing also destroys
    // a child the entry still owns, and that destructor stops the process.
    state->connectors.erase(registration_id);
    return {};
}

std::optional<shell::PairLink> pair_link_take_body(const framework::App& app) {
    return shell::take_pending_pair_link(app.state<shell::ShellState>());
}

std::string pair_link_reply(const std::optional<shell::PairLink>& link) {
    if (!link) return "null";
    std::string out;
    records::JsonWriter writer(out);
    writer.begin_object().key("code").string(link->code).key("server").string(link->server).end_object();
    return out;
}

}  // namespace qm::connector
