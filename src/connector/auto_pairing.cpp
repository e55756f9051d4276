#include "connector/auto_pairing.h"

#include <optional>
#include <utility>
#include <variant>

#include "backend/backend_http.h"
#include "backend/backend_state.h"
#include "connector/connector_manager.h"
#include "connector/connector_texts.h"
#include "connector/credentials.h"
#include "connector/identifiers.h"
#include "connector/pairing.h"
#include "connector/registrations.h"
#include "net/server_url.h"
#include "records/value.h"

namespace qm::connector {

namespace {

using records::Registration;

struct Block {
    std::string home;
    std::string reason;
};

void record_auto_pair_result(ConnectorManager& manager, const fs::path& connections, const std::optional<Block>& block,
                             std::string state_word, std::string message) {
    auto state = manager.state.lock();
    if (state.poisoned()) return;
    if (block) {
        std::expected<void, std::string> written = std::unexpected(std::string());
        if (state->configuration) written = block_auto_pair(connections, *state->configuration, block->home,
                                                            block->reason);
        if (!written)
            message = std::string(auto_pair_block_not_saved);
    }
    state->auto_pairing = records::AutoPairingStatus{std::move(state_word), std::move(message)};
}

// The home identifier when the identity answer is acceptable.
std::optional<std::string> check_identity(const std::expected<backend::BackendJsonReply, std::string>& answer) {
    if (!answer || answer->status != 200 || !answer->json.is_object()) return std::nullopt;
    const auto& body = answer->json;
    const records::Value* home = body.find("home_instance_id");
    if (!home || !home->is_string() || !is_hex32(home->as_string())) return std::nullopt;
    const records::Value* min = body.find("protocol_min");
    const records::Value* max = body.find("protocol_max");
    const records::Value* features = body.find("features");
    if (!min || *min != records::Value::unsigned_integer(1) || !max || *max != records::Value::unsigned_integer(1))
        return std::nullopt;
    if (!features || *features != records::Value(records::Array{"control-only"})) return std::nullopt;
    return home->as_string();
}

struct NotSent {};
using PairAttempt = std::variant<NotSent, std::expected<backend::BackendJsonReply, std::string>>;

// The block record is on disk before the request leaves.
PairAttempt request_auto_pair(ConnectorManager& manager, const fs::path& connections, const std::string& home,
                              std::uint16_t port, const std::string& ticket, const std::string& connector_id) {
    {
        auto state = manager.state.lock();
        if (state.poisoned() || !state->configuration || manager.exiting.load() ||
            state->configuration->auto_pair_blocked.contains(home) ||
            find_registration(state->configuration->registrations, home))
            return NotSent{};
        if (!block_auto_pair(connections, *state->configuration, home, "unknown_registration")) return NotSent{};
    }
    return backend::request_native_pair(port, ticket, connector_id, auto_pair_name);
}

std::expected<void, std::string> add_auto_registration(ConnectorManager& manager, const fs::path& connections,
                                                       const Registration& registration) {
    auto state = manager.state.lock();
    if (state.poisoned() || !state->configuration) return std::unexpected(std::string(config_busy));
    if (auto added = add_registration(connections, *state->configuration, registration); !added) return added;
    state->auto_pairing =
        records::AutoPairingStatus{"paired", std::string(auto_paired)};
    return {};
}

}  // namespace

void auto_pair_local(const framework::App& app, const fs::path& connections) {
    auto& manager = app.state<ConnectorManager>();
    auto& backend_state = app.state<backend::Backend>();
    const auto pending = backend::pending_native_pair_backend(backend_state);
    if (!pending) return;
    const auto [pid, port] = *pending;
    const std::string expected_origin = net::local_origin(port);
    const auto record = [&](std::optional<Block> block, std::string state, std::string message) {
        record_auto_pair_result(manager, connections, block, std::move(state), std::move(message));
    };

    const auto local = local_backend_origin(app);
    if (!local || *local != expected_origin) {
        backend::discard_native_pair_ticket(backend_state, pid, port);
        record(std::nullopt, "error", std::string(auto_pair_local_unverified));
        return;
    }
    const auto home = check_identity(backend::backend_http_request(port, "GET", "/api/computers/identity",
                                                                    std::nullopt, std::nullopt));
    if (!home) {
        backend::discard_native_pair_ticket(backend_state, pid, port);
        record(std::nullopt, "error", std::string(auto_pair_identity_unverified));
        return;
    }

    // Under the state lock: a home paired already is left alone (the ticket
    // is discarded while the lock is held); a blocked home or a full list is
    // recorded once the lock is released.
    std::optional<std::string> blocked_reason;
    bool full = false;
    {
        auto state = manager.state.lock();
        if (state.poisoned() || !state->configuration) return;
        const auto& config = *state->configuration;
        if (find_registration(config.registrations, *home)) {
            backend::discard_native_pair_ticket(backend_state, pid, port);
            return;
        }
        if (const auto blocked = config.auto_pair_blocked.find(*home); blocked != config.auto_pair_blocked.end())
            blocked_reason = blocked->second;
        else
            full = config.registrations.size() >= max_registrations;
    }
    if (blocked_reason) {
        backend::discard_native_pair_ticket(backend_state, pid, port);
        record(std::nullopt, "disabled",
               *blocked_reason == "removed"
                   ? std::string(auto_pair_removed_here)
                   : std::string(auto_pair_unsafe_before));
        return;
    }
    if (full) {
        backend::discard_native_pair_ticket(backend_state, pid, port);
        record(std::nullopt, "error", std::string(auto_pair_full));
        return;
    }

    auto ticket = backend::take_native_pair_ticket(backend_state, pid, port, app.clock());
    if (!ticket) {
        record(std::nullopt, "expired", ticket.error());
        return;
    }
    const std::string connector_id = new_random_id();
    const Block unknown{*home, "unknown_registration"};
    auto attempt = request_auto_pair(manager, connections, *home, port, *ticket, connector_id);
    if (std::holds_alternative<NotSent>(attempt)) {
        record(std::nullopt, "error",
               std::string(auto_pair_not_sent));
        return;
    }
    const auto& answer = std::get<1>(attempt);
    if (!answer || (answer->status != 200 && answer->status != 403 && answer->status != 409)) {
        record(unknown, "error",
               std::string(auto_pair_outcome_unknown));
        return;
    }
    if (answer->status == 409) {
        record(std::nullopt, "owner_required",
               std::string(auto_pair_owner_required));
        return;
    }
    if (answer->status == 403) {
        record(std::nullopt, "denied",
               std::string(auto_pair_ticket_denied));
        return;
    }
    const auto still_local = local_backend_origin(app);
    if (!backend::backend_is_current(backend_state, pid, port) || !still_local || *still_local != expected_origin ||
        !answer->json.is_object() || answer->json.as_object().size() != 6) {
        record(unknown, "error", std::string(auto_pair_answer_changed));
        return;
    }
    records::Value body = answer->json;
    body.set("type", "paired");
    std::optional<std::pair<Registration, std::string>> paired;
    if (auto parsed = parse_pair_reply(body, expected_origin, *home, connector_id, std::string(auto_pair_name)))
        paired = std::move(*parsed);
    if (!paired) {
        record(unknown, "error", std::string(auto_pair_grant_unverified));
        return;
    }
    auto& [registration, credential] = *paired;
    const fs::path secrets = secrets_dir_of(connections);
    if (auto stored = store_auto_pair_credential(*manager.secret_store, secrets, registration, credential); !stored) {
        record(Block{*home, "secret_storage"}, "secret_storage", stored.error());
        return;
    }
    if (manager.exiting.load() || !backend::backend_is_current(backend_state, pid, port)) {
        (void)delete_computer_credential(*manager.secret_store, secrets, credential_identity(registration),
                                         registration.storage);
        record(unknown, "error", std::string(auto_pair_service_stopped));
        return;
    }
    if (!add_auto_registration(manager, connections, registration)) {
        (void)delete_computer_credential(*manager.secret_store, secrets, credential_identity(registration),
                                         records::CredentialStorage::keychain);
        record(Block{*home, "secret_storage"}, "error",
               std::string(auto_pair_config_not_saved));
    }
}

}  // namespace qm::connector
