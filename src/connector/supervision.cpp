/*
 * Starts a registration's connector child and watches it from a separate thread. start_connector
 * puts the child in the shared entry and hands its output to the supervisor, which reads one item
 * at a time and changes the entry under the state lock. Each start gets a fresh number, held by
 * both the entry and the supervisor; once they differ, the supervisor leaves without touching the
 * entry. Waiting for output is done without the lock, so the entry has to be looked up again after
 * each item.
 */
#include "connector/supervision.h"

#include "connector/connector_texts.h"
#include "connector/credentials.h"
#include "connector/home_origin.h"
#include "connector/registrations.h"

namespace qm::connector {

namespace {

using records::ShareState;

struct SupervisorContext {
    std::shared_ptr<ConnectorManager> manager;
    OutputReceiver output;
    records::Registration registration;
    fs::path connections;
    std::uint64_t start_number = 0;
};

using StateGuard = platform::PoisonLock<ConnectorState>::Guard;

// The next item, or the end mark once the entry no longer runs this very child.
ChildItem next_connector_message(SupervisorContext& ctx) {
    for (;;) {
        // Waiting in slices lets the supervisor notice, even while the output stays silent and
        // open, that the entry went to another start or lost its child.
        auto received = ctx.output.receive_for(ctx.manager->supervisor_slice);
        if (received.status == OutputChannel::Status::item) return std::move(received.item);
        if (received.status == OutputChannel::Status::closed) return std::nullopt;
        auto state = ctx.manager->state.lock();
        if (state.poisoned()) return std::nullopt;
        const auto found = state->connectors.find(ctx.registration.home_instance_id);
        if (found == state->connectors.end() || found->second.start_number != ctx.start_number ||
            !found->second.child)
            return std::nullopt;
        const auto exited = found->second.child->has_exited();
        // Only a definite answer that the child still runs keeps the wait going; a failed query
        // ends it just as an exit does.
        if (!exited || *exited) return std::nullopt;
    }
}

// Sets the status; whether the supervisor ends here (the child then stopped).
bool apply_status(ConnectorEntry& entry, ConnectorStatus status, bool end_mark) {
    entry.status = status;
    // Without a generation a surface cannot be shared: run_share_task refuses a start, and
    // apply_preview_report needs an idle report to set a new one.
    if (status != ConnectorStatus::online) clear_share_generations(entry);
    if (!end_mark && status != ConnectorStatus::error && status != ConnectorStatus::replaced) return false;
    // Moving the child out leaves the entry without one, so start_connector may start the home
    // again unless the status is replaced.
    if (auto child = std::move(entry.child)) (void)stop_connector_child(*child);
    return true;
}

void apply_revocation(SupervisorContext& ctx, ConnectorState& state, ConnectorEntry& entry) {
    const auto& registration = ctx.registration;
    // Begins as an error, so that a missing configuration ends like a failed disabling: status
    // error, child stopped, credential not deleted.
    std::expected<records::Registration, std::string> disabled = std::unexpected(std::string());
    if (state.configuration) disabled = disable_registration(ctx.connections, *state.configuration,
                                                             registration.home_instance_id);
    if (!disabled) {
        apply_status(entry, ConnectorStatus::error, true);
        return;
    }
    // The registration is disabled before the credential is deleted, so a failure here leaves a
    // disabled registration with a credential, not an enabled one without it.
    const auto deleted = delete_computer_credential(*ctx.manager->secret_store, secrets_dir_of(ctx.connections),
                                                    credential_identity(registration), registration.storage);
    entry.status = ConnectorStatus::revoked;
    clear_share_generations(entry);
    auto child = std::move(entry.child);
    if (!child) return;
    // The home learns the revocation is stored only when both the registration
    // and the credential are gone.
    if (deleted)
        (void)persist_revocation(*child);
    else
        (void)stop_connector_child(*child);
}

void supervise_connector(SupervisorContext ctx) {
    for (;;) {
        ChildItem item = next_connector_message(ctx);
        auto state = ctx.manager->state.lock();
        if (state.poisoned()) return;
        const auto found = state->connectors.find(ctx.registration.home_instance_id);
        if (found == state->connectors.end() || found->second.start_number != ctx.start_number) return;
        ConnectorEntry& entry = found->second;
        if (!item) {
            apply_status(entry, ConnectorStatus::disconnected, true);
            return;
        }
        if (const auto preview = parse_preview_message(*item, ctx.registration)) {
            apply_preview_report(entry, *preview);
            continue;
        }
        if (const auto status = parse_status_message(*item, ctx.registration)) {
            if (*status == ConnectorStatus::revoked) {
                apply_revocation(ctx, *state, entry);
                return;
            }
            if (apply_status(entry, *status, false)) return;
            continue;
        }
        // An item that is neither kind of report counts as a failure. The error status stops the
        // child even without the end mark, so the result needs no check.
        apply_status(entry, ConnectorStatus::error, false);
        return;
    }
}

}  // namespace

records::Value connect_request(const records::Registration& r, bool allow_loopback_http, std::string_view credential) {
    records::Value request = records::Value::object();
    request.set("allow_loopback_http", allow_loopback_http);
    request.set("browser_preview", false);
    request.set("connector_id", r.connector_id);
    request.set("credential_epoch", r.credential_epoch);
    request.set("file_access", false);
    request.set("home_instance_id", r.home_instance_id);
    request.set("operation", "connect");
    request.set("origin", r.origin);
    request.set("paired_principal_id", r.paired_principal_id);
    request.set("token", std::string(credential));
    request.set("trust_epoch", r.trust_epoch);
    return request;
}

// With no generation set, only an idle report is accepted, and its generation is kept; later
// reports must carry the same one. Control is reached in steps, from starting_with_control to
// sharing_with_control to controlling. While the state is stopping only idle or unavailable gets
// through, so a late sharing report cannot undo a stop. A refused report leaves the entry as it
// was.
bool apply_preview_report(ConnectorEntry& entry, const PreviewReport& report) {
    if (entry.status != ConnectorStatus::online) return false;
    ShareRecord& record = report.desktop ? entry.desktop_share : entry.browser_share;
    const auto reported = report.state;
    bool accepted = false;
    if (!record.generation) {
        accepted = reported == ShareState::idle;
    } else if (*record.generation == report.generation) {
        const auto current = static_cast<ShareState>(record.state);
        switch (reported) {
            case ShareState::controlling: accepted = current == ShareState::sharing_with_control; break;
            case ShareState::sharing_with_control: accepted = current == ShareState::starting_with_control; break;
            case ShareState::sharing: accepted = current != ShareState::stopping; break;
            case ShareState::idle:
            case ShareState::unavailable: accepted = true; break;
            default: accepted = false; break;
        }
    }
    if (!accepted) return false;
    record.generation = report.generation;
    record.state = static_cast<std::uint8_t>(reported);
    return true;
}

std::expected<void, std::string> start_connector(const framework::App& app, const records::Registration& registration,
                                                 const ConnectorRuntime& runtime, const fs::path& connections) {
    const auto manager = manager_of(app);
    if (manager->exiting.load() || !registration.enabled) return {};
    {
        auto state = manager->state.lock();
        if (state.poisoned()) return std::unexpected(std::string(state_busy));
        const auto found = state->connectors.find(registration.home_instance_id);
        if (found != state->connectors.end() &&
            (found->second.child || found->second.status == ConnectorStatus::replaced))
            return {};
    }
    // The state lock is free during the credential load and the spawn, so other threads need not
    // wait for them; the caller's operation lock keeps a second start out meanwhile.
    auto origin = check_home_origin(registration.origin, local_backend_origin(app));
    if (!origin) return std::unexpected(origin.error());
    auto credential = load_computer_credential(*manager->secret_store, secrets_dir_of(connections),
                                               credential_identity(registration), registration.storage);
    if (!credential) return std::unexpected(credential.error());

    auto command = runtime_command(runtime, connections);
    command.arg("computer-connector");
    auto child = spawn_connector_child(command, connect_request(registration, origin->allow_loopback_http, *credential),
                                       connector_line_cap, manager->timings);
    if (!child) return std::unexpected(child.error());

    // The output is taken before the child moves into the entry below, since the local pointer
    // must not be used after that.
    SupervisorContext ctx{manager, *(*child)->take_output(), registration, connections, 0};
    {
        auto state = manager->state.lock();
        if (state.poisoned()) return std::unexpected(std::string(state_busy));  // the new child is stopped as it goes
        if (manager->exiting.load()) return {};
        // With the counter at 4, this start gets 5 in both the context and the entry; a supervisor
        // still holding 4 then ends at its next look.
        ctx.start_number = ++state->start_counter;
        state->connectors[registration.home_instance_id] = ConnectorEntry{
            .child = std::move(*child), .status = ConnectorStatus::connecting, .start_number = ctx.start_number};
    }
    // Started only after the entry is in place, because a supervisor that finds no entry for its
    // home ends.
    spawn_manager_thread(manager, [ctx = std::move(ctx)]() mutable { supervise_connector(std::move(ctx)); });
    return {};
}

}  // namespace qm::connector
