/*
 * Pairs the computer with a home in two calls that meet in the manager's state. pair_preview_task
 * asks the home for its identity and files a PendingPreview under a random id; pair_confirm_task
 * takes that entry out and pairs with the origin and home id recorded in it. Both hold the
 * operation lock from start to end, so they exclude each other, while the state lock is held only
 * for short blocks and not during a dialog or a child's run.
 */
#include "connector/pairing.h"

#include <algorithm>

#include "connector/computers_window.h"
#include "connector/connector_manager.h"
#include "connector/connector_runtime.h"
#include "connector/connector_texts.h"
#include "connector/credentials.h"
#include "connector/home_origin.h"
#include "connector/identifiers.h"
#include "connector/registrations.h"
#include "connector/supervision.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace qm::connector {

namespace {

using records::Value;

// A missing key and a value that is not a string both give null, so callers need one test. The
// pointer leads into the object and must not outlive it.
const std::string* pairing_text_of(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

// The home id is checked first and has its own refusal. pair_preview_task relies on that check
// when it reads the id again without testing for null.
std::expected<void, std::string> check_identity_answer(const Value& answer) {
    const std::string* home = pairing_text_of(answer, "home_instance_id");
    if (!home || !is_hex32(*home)) return std::unexpected(std::string(home_identity_missing));
    const Value* type = answer.find("type");
    const Value* min = answer.find("protocol_min");
    const Value* max = answer.find("protocol_max");
    const Value* features = answer.find("features");
    // Version 1 must lie between protocol_min and protocol_max: 1 to 3 passes, 2 to 3 and 0 to 0
    // fail. Values that are not unsigned integers fail too. Among the features "control-only" must
    // appear; other entries are ignored.
    const bool compatible =
        type && type->is_string() && type->as_string() == "identity" && min &&
        min->kind() == Value::Kind::unsigned_integer && min->as_unsigned() <= 1 && max &&
        max->kind() == Value::Kind::unsigned_integer && max->as_unsigned() > 0 && features && features->is_array() &&
        std::any_of(features->as_array().begin(), features->as_array().end(),
                    [](const Value& f) { return f.is_string() && f.as_string() == "control-only"; });
    if (!compatible) return std::unexpected(std::string(protocol_incompatible));
    return {};
}

Value identity_request(const HomeOrigin& origin) {
    Value request = Value::object();
    request.set("allow_loopback_http", origin.allow_loopback_http);
    request.set("operation", "identity");
    request.set("origin", origin.origin);
    return request;
}

// Origin, home id and the loopback flag come from the preview and not from the confirming call, so
// the child pairs with the home that was previewed.
Value build_pair_request(const PendingPreview& preview, const std::string& code, const std::string& name,
                         const std::string& connector_id) {
    Value request = Value::object();
    request.set("allow_loopback_http", preview.allow_loopback_http);
    request.set("code", code);
    request.set("connector_id", connector_id);
    request.set("home_instance_id", preview.home_instance_id);
    request.set("name", name);
    request.set("operation", "pair");
    request.set("origin", preview.origin);
    return request;
}

}  // namespace

// "abcd-efgh 2345" becomes "ABCDEFGH2345". Other stray bytes, such as a tab, are kept so that
// is_pairing_code refuses them.
std::string normalize_pairing_code(std::string_view code) {
    std::string out;
    for (const char c : code) {
        if (c == ' ' || c == '-') continue;
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

// Expects normalised text, as lower case and hyphens fail here. The digits 0, 1, 8 and 9 are
// refused: "ABCDEFGH2341" has the right length but fails at its last byte.
bool is_pairing_code(std::string_view code) {
    return code.size() == 12 &&
           std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

// The answer has to repeat the home and connector ids the caller expects, which ties it to the
// request. Origin and name are not looked for in the answer; they go into the registration as the
// caller gave them.
std::expected<std::pair<records::Registration, std::string>, std::string> parse_pair_reply(
    const Value& answer, std::string_view origin, std::string_view home_instance_id, std::string_view connector_id,
    std::string name) {
    const std::string* type = pairing_text_of(answer, "type");
    const std::string* home = pairing_text_of(answer, "home_instance_id");
    const std::string* connector = pairing_text_of(answer, "connector_id");
    if (!type || *type != "paired" || !home || *home != home_instance_id || !connector || *connector != connector_id)
        return std::unexpected(std::string(pair_identity_mismatch));
    const std::string* token = pairing_text_of(answer, "token");
    if (!token || !is_credential(*token)) return std::unexpected(std::string(pair_credential_invalid));
    const std::string* principal = pairing_text_of(answer, "paired_principal_id");
    if (!principal) return std::unexpected(std::string(pair_principal_invalid));
    const std::string* credential_epoch = pairing_text_of(answer, "credential_epoch");
    if (!credential_epoch) return std::unexpected(std::string(pair_credential_epoch_invalid));
    const std::string* trust_epoch = pairing_text_of(answer, "trust_epoch");
    if (!trust_epoch) return std::unexpected(std::string(pair_trust_epoch_invalid));
    // The storage is a first assumption: pair_confirm_task changes it when the credential ends up
    // in a private file.
    records::Registration registration{
        .origin = std::string(origin),
        .home_instance_id = *home,
        .connector_id = *connector,
        .name = std::move(name),
        .paired_principal_id = *principal,
        .credential_epoch = *credential_epoch,
        .trust_epoch = *trust_epoch,
        .storage = records::CredentialStorage::keychain,
        .enabled = true,
    };
    // Principal and epochs have so far only been shown to be strings; their content is left to
    // this check of the whole record, which comes before anything is stored.
    if (!check_registrations(registration)) return std::unexpected(std::string(pair_grant_invalid));
    return std::pair{std::move(registration), *token};
}

// Locks are taken in the order operation, then state, here and in pair_confirm_task; the reverse
// order elsewhere could deadlock. The origin is checked before a child is started, and a preview
// is filed only after a compatible answer, so a failed attempt takes up no slot.
std::expected<records::PairPreview, std::string> pair_preview_task(const framework::App& app, std::string_view origin) {
    auto& manager = app.state<ConnectorManager>();
    auto operation = manager.operation.lock();
    if (operation.poisoned()) return std::unexpected(std::string(config_busy));
    auto connections = loaded_connections(app);
    if (!connections) return std::unexpected(connections.error());
    auto checked = check_home_origin(origin, local_backend_origin(app));
    if (!checked) return std::unexpected(checked.error());
    auto runtime = locate_connector_runtime(app);
    if (!runtime) return std::unexpected(runtime.error());
    auto command = runtime_command(*runtime, *connections);
    command.arg("computer-connector");
    auto answer = run_connector_once(command, identity_request(*checked), connector_line_cap, manager.timings);
    if (!answer) return std::unexpected(answer.error());
    if (auto compatible = check_identity_answer(*answer); !compatible) return std::unexpected(compatible.error());

    const std::string home = answer->find("home_instance_id")->as_string();
    const std::string preview_id = new_random_id();
    {
        auto state = manager.state.lock();
        if (state.poisoned()) return std::unexpected(std::string(config_busy));
        const auto now = app.clock().monotonic_now();
        // Expired entries go before the count, so four abandoned previews block a fifth only until
        // the first of them reaches its deadline. An entry exactly at its deadline has expired,
        // the same rule as in pair_confirm_task.
        std::erase_if(state->previews, [&](const auto& entry) { return entry.second.deadline <= now; });
        if (state->previews.size() >= max_pending_previews) return std::unexpected(std::string(too_many_previews));
        state->previews[preview_id] = PendingPreview{checked->origin, home, now + preview_lifetime,
                                                     checked->allow_loopback_http};
    }
    // Returns the normalised origin, which may differ from the text passed in, and the lifetime in
    // seconds.
    return records::PairPreview{preview_id, checked->origin, home,
                                static_cast<std::uint64_t>(preview_lifetime.count())};
}

// Preview, input, origin and registrations are settled before the user is asked, and the child
// runs only after a yes. Afterwards the credential is stored before the registration is added, so
// no registration is written for a credential that could not be saved.
std::expected<void, std::string> pair_confirm_task(const framework::App& app, const std::string& preview_id,
                                                   std::string_view code, std::string_view name) {
    auto& manager = app.state<ConnectorManager>();
    auto operation = manager.operation.lock();
    if (operation.poisoned()) return std::unexpected(std::string(config_busy));
    if (manager.exiting.load()) return std::unexpected(std::string(app_exiting));
    auto connections = loaded_connections(app);
    if (!connections) return std::unexpected(connections.error());

    std::optional<PendingPreview> preview;
    {
        auto state = manager.state.lock();
        if (state.poisoned()) return std::unexpected(std::string(config_busy));
        // The entry leaves the map before deadline or input is judged. A mistyped code therefore
        // uses the preview up, and the same id sent again finds nothing.
        if (const auto found = state->previews.find(preview_id); found != state->previews.end()) {
            preview = std::move(found->second);
            state->previews.erase(found);
        }
    }
    if (!preview) return std::unexpected(std::string(preview_missing));
    if (app.clock().monotonic_now() >= preview->deadline)
        return std::unexpected(std::string(preview_expired));

    // The trimmed name is the one checked, shown in the dialog, sent to the child and registered.
    const std::string computer_name(platform::trim_white_space(name));
    const std::string pairing_code = normalize_pairing_code(code);
    if (!valid_computer_name(computer_name) || !is_pairing_code(pairing_code))
        return std::unexpected(std::string(pair_input_missing));

    // The local service may have moved since the preview: an http origin recorded with port 8080
    // is refused here if the service now has port 9000. An https origin does not depend on it.
    auto checked = check_home_origin(preview->origin, local_backend_origin(app));
    if (!checked) return std::unexpected(checked.error());
    if (checked->allow_loopback_http != preview->allow_loopback_http)
        return std::unexpected(std::string(local_service_changed));

    // Copied so that the state lock is free while the dialog is open and the child runs.
    std::vector<records::Registration> registrations;
    {
        auto state = manager.state.lock();
        if (state.poisoned()) return std::unexpected(std::string(config_busy));
        registrations = state->configuration->registrations;
    }
    // A home is recognised by its id and not by its address, so the same home under a second
    // origin is refused. This and the limit are tested before the child runs, while no credential
    // has been issued yet.
    if (find_registration(registrations, preview->home_instance_id))
        return std::unexpected(std::string(home_already_paired));
    if (registrations.size() >= max_registrations) return std::unexpected(std::string(pairings_full));

    if (!ask_native_dialog(app, std::string(pair_confirm_title),
                           pair_confirm_message(preview->origin, preview->home_instance_id, computer_name),
                           std::string(pair_confirm_button)))
        return std::unexpected(std::string(pair_cancelled));

    auto runtime = locate_connector_runtime(app);
    if (!runtime) return std::unexpected(runtime.error());
    // New for each attempt; parse_pair_reply demands the same id back.
    const std::string connector_id = new_random_id();
    auto command = runtime_command(*runtime, *connections);
    command.arg("computer-connector");
    auto answer = run_connector_once(command, build_pair_request(*preview, pairing_code, computer_name, connector_id),
                                     connector_line_cap, manager.timings);
    if (!answer) return std::unexpected(answer.error());
    auto paired = parse_pair_reply(*answer, preview->origin, preview->home_instance_id, connector_id, computer_name);
    if (!paired) return std::unexpected(paired.error());
    // References into paired, not copies: the storage set below is what add_registration and
    // start_connector receive.
    auto& [registration, credential] = *paired;

    const fs::path secrets = secrets_dir_of(*connections);
    SecretStore& store = *manager.secret_store;
    const auto identity = credential_identity(registration);
    // The keychain comes first, and a private file is used only if the user agrees. Declining ends
    // the pairing with nothing registered; a failure of the file store is returned with its own
    // text.
    if (!store_computer_credential(store, secrets, identity, records::CredentialStorage::keychain, credential)) {
        if (!ask_native_dialog(app, std::string(secret_storage_title), std::string(private_file_question),
                               std::string(private_file_button)))
            return std::unexpected(std::string(credential_not_saved));
        registration.storage = records::CredentialStorage::private_file;
        if (auto stored = store_computer_credential(store, secrets, identity, registration.storage, credential); !stored)
            return stored;
    }
    {
        // Without a registration nothing would refer to the stored credential, so both failures in
        // this block delete it again. The result of the deletion is dropped so that the caller
        // gets the error that caused it.
        auto state = manager.state.lock();
        if (state.poisoned()) {
            (void)delete_computer_credential(store, secrets, identity, registration.storage);
            return std::unexpected(std::string(config_busy));
        }
        // Works on the live configuration under the lock, not on the copy taken before the dialog.
        if (auto added = add_registration(*connections, *state->configuration, registration); !added) {
            (void)delete_computer_credential(store, secrets, identity, registration.storage);
            return added;
        }
    }
    // From here on the pairing stands: if the connector does not start, credential and
    // registration stay, and the caller is told paired_not_ready instead of seeing the pairing
    // undone.
    if (start_connector(app, registration, *runtime, *connections)) return {};
    {
        auto state = manager.state.lock();
        // Gives the home an entry in the error state only if it has none, since overwriting an
        // existing one would drop the child it may hold.
        if (!state.poisoned() && !state->connectors.contains(registration.home_instance_id))
            state->connectors[registration.home_instance_id] =
                ConnectorEntry{.child = nullptr, .status = ConnectorStatus::error, .start_number = 0};
    }
    return std::unexpected(std::string(paired_not_ready));
}

}  // namespace qm::connector
