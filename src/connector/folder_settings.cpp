/*
 * Carries out one folder request, a list, revoke or grant, for a paired home by running the
 * connector once. The request is checked and tied to the registration's binding; a grant also goes
 * through a folder chooser and a confirmation. The binding is then looked up again, and only if it
 * is unchanged does the connector receive the request. The operation lock is held throughout,
 * while the state lock is taken only for each lookup.
 */
#include "connector/folder_settings.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "connector/computers_window.h"
#include "connector/connector_manager.h"
#include "connector/connector_runtime.h"
#include "connector/connector_texts.h"
#include "connector/identifiers.h"
#include "connector/registrations.h"
#include "platform/text.h"

namespace qm::connector {

namespace {

using records::Value;

// The enabled registration's binding, or the refusal.
std::expected<std::pair<records::Registration, Value>, std::string> find_binding(ConnectorManager& manager,
                                                                                 const std::string& home) {
    // The guard lasts until return, and the result holds its own copy of the registration, so the
    // caller keeps no reference into the configuration after the lock is released.
    auto state = manager.state.lock();
    if (state.poisoned()) return std::unexpected(std::string(config_busy));
    if (state->configuration) {
        for (const auto& r : state->configuration->registrations) {
            // A disabled entry is skipped like a foreign one, and the first enabled match wins.
            if (!r.enabled || r.home_instance_id != home) continue;
            // Written in this order, as the runtime reads it.
            Value binding{records::Object{
                {"connector_id", r.connector_id},
                {"credential_epoch", r.credential_epoch},
                {"home_instance_id", r.home_instance_id},
                {"paired_principal_id", r.paired_principal_id},
                {"trust_epoch", r.trust_epoch},
            }};
            return std::pair{r, std::move(binding)};
        }
    }
    return std::unexpected(std::string(registration_gone));
}

std::string_view permission_text(bool read, bool write) {
    if (read && write) return permission_read_write;
    // With both flags false this would name the write permission; grant_request refuses that case
    // before calling.
    return read ? permission_read : permission_write;
}

std::expected<Value, std::string> grant_request(const framework::App& app, ConnectorManager& manager,
                                                const records::Registration& registration, const Value& binding,
                                                const FolderRequest& request) {
    // An absent flag counts as false, so a grant that sends neither flag is refused before any
    // dialog opens.
    const bool read = request.read.value_or(false);
    const bool write = request.write.value_or(false);
    if (!read && !write) return std::unexpected(std::string(permission_needed));
    framework::PickFolderDialog picker;
    picker.title = std::string(folder_picker_title);
    const auto picked = app.dialogs().pick_folder(picker);
    if (!picked) return std::unexpected(std::string(folder_not_chosen));
    // The chooser gives local paths only; anything else is not a folder of this computer.
    if (!picked->is_absolute()) return std::unexpected(std::string(folder_not_local));
    std::error_code ec;
    // Resolves symbolic links and requires that the folder exists. If a link /a/docs leads to
    // /b/real, the directory becomes /b/real and the alias real. Passing ec reports a failure
    // without an exception.
    const auto canonical = std::filesystem::canonical(*picked, ec);
    if (ec) return std::unexpected(std::string(folder_unusable));
    const std::string directory = canonical.string();
    if (!platform::is_valid_utf8(directory)) return std::unexpected(std::string(folder_name_invalid));
    const std::string alias = canonical.filename().string();
    // The root "/" has an empty filename and is refused here, so a whole file system cannot be
    // granted through this path.
    if (alias.empty() || !platform::is_valid_utf8(alias)) return std::unexpected(std::string(folder_too_broad));
    auto identity = manager.directory_identities->identify(canonical);
    if (!identity) return std::unexpected(identity.error());
    // The dialog shows the resolved directory and not the path as picked, so the user confirms the
    // place the grant will really cover.
    if (!ask_native_dialog(app, std::string(folder_grant_title),
                           folder_grant_message(registration.origin, directory, permission_text(read, write)),
                           std::string(folder_grant_button)))
        return std::unexpected(std::string(folder_grant_cancelled));
    // Built only after the confirmation. Both flags are written even when false, so a read-only
    // grant carries read true and write false.
    Value grant = Value::object();
    grant.set("alias", alias);
    grant.set("binding", binding);
    grant.set("directory", directory);
    grant.set("directory_identity", Value(records::Array{(*identity)[0], (*identity)[1]}));
    grant.set("operation", "grant");
    grant.set("read", read);
    grant.set("write", write);
    return grant;
}

}  // namespace

std::expected<Value, std::string> folder_settings_task(const framework::App& app, const FolderRequest& request) {
    auto& manager = app.state<ConnectorManager>();
    // Taken before the state lock inside find_binding; other code that needs both must keep this
    // order. It stays held while dialogs are open and the connector runs.
    auto operation = manager.operation.lock();
    if (operation.poisoned()) return std::unexpected(std::string(config_busy));
    auto connections = loaded_connections(app);
    if (!connections) return std::unexpected(connections.error());
    auto first = find_binding(manager, request.registration_id);
    if (!first) return std::unexpected(first.error());
    const auto& [registration, binding] = *first;

    Value folder_request = Value::object();
    if (request.operation == "list") {
        // Tests presence, not value: even read sent as false makes a list request invalid.
        if (request.folder_id || request.read || request.write) return std::unexpected(std::string(invalid_request));
        folder_request.set("binding", binding);
        folder_request.set("operation", "list");
    } else if (request.operation == "revoke") {
        if (request.read || request.write) return std::unexpected(std::string(invalid_request));
        // A revoke names an existing grant, so a missing identifier and a malformed one get the
        // same refusal.
        if (!request.folder_id || !is_hex32(*request.folder_id)) return std::unexpected(std::string(folder_id_invalid));
        folder_request.set("binding", binding);
        folder_request.set("folder_id", *request.folder_id);
        folder_request.set("operation", "revoke");
    } else if (request.operation == "grant") {
        // A grant names no folder identifier; the folder comes from the chooser alone.
        if (request.folder_id) return std::unexpected(std::string(invalid_request));
        auto grant = grant_request(app, manager, registration, binding, request);
        if (!grant) return std::unexpected(grant.error());
        folder_request = std::move(*grant);
    } else {
        return std::unexpected(std::string(invalid_request));
    }

    // The state was unlocked in the meantime, and a dialog may have been open for long. If
    // credential_epoch went from 3 to 4, the bindings differ and the request is dropped before the
    // connector sees it.
    auto again = find_binding(manager, request.registration_id);
    if (!again) return std::unexpected(again.error());
    if (again->second != binding || manager.exiting.load()) return std::unexpected(std::string(registration_changed));

    auto runtime = locate_connector_runtime(app);
    if (!runtime) return std::unexpected(runtime.error());
    auto command = runtime_command(*runtime, *connections);
    // For the developer runtime the full arguments are now "-m src.runtime_entry
    // computer-folder-settings"; the bundled one gets the sub-command alone.
    command.arg("computer-folder-settings");
    auto answer = run_connector_once(command, folder_request, folder_line_cap, manager.timings);
    if (!answer) return std::unexpected(answer.error());
    const Value* ok = answer->find("ok");
    // Only a boolean true counts as success; a number 1 or a missing field falls through to the
    // error handling. On success the whole answer is returned, including ok itself.
    if (ok && ok->is_bool() && ok->as_bool()) return std::move(*answer);
    const Value* error = answer->find("error");
    // The connector's own error text is passed to the caller unchanged.
    if (error && error->is_string()) return std::unexpected(error->as_string());
    return std::unexpected(std::string(folder_settings_not_saved));
}

}  // namespace qm::connector
