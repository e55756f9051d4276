#include "connector/auto_pairing.h"

#include <optional>
#include <utility>
#include <variant>

#include "backend/backend_http.h"
#include "backend/backend_state.h"
#include "connector/connector_manager.h"
#include "connector/credentials.h"
#include "connector/identifiers.h"
#include "connector/pairing.h"
#include "connector/registrations.h"
#include "net/server_url.h"
#include "records/value.h"

namespace qm::connector {

namespace {

using records::Registration;

constexpr std::string_view auto_pair_name = "这台电脑";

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
            message = "本机配对未启用，且停用记录未能保存。请打开本机设置，并在家中检查和移除可能留下的登记。";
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
    if (state.poisoned() || !state->configuration) return std::unexpected(std::string("电脑配置忙，请重试"));
    if (auto added = add_registration(connections, *state->configuration, registration); !added) return added;
    state->auto_pairing =
        records::AutoPairingStatus{"paired", "已通过本机启动通道登记这台电脑；全部执行能力仍未就绪。"};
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
        record(std::nullopt, "error", "无法核对本机服务，自动配对未启用。请重新启动本机服务或手工配对。");
        return;
    }
    const auto home = check_identity(backend::backend_http_request(port, "GET", "/api/computers/identity",
                                                                    std::nullopt, std::nullopt));
    if (!home) {
        backend::discard_native_pair_ticket(backend_state, pid, port);
        record(std::nullopt, "error", "本机家的身份或协议无法核对，请更新服务后重新启动，或手工配对。");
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
                   ? "这台电脑已在本机移除此家的连接。需要重新连接时，请在本机设置中手工配对。"
                   : "此前本机自动登记未能安全完成。请在家中检查并移除可能留下的登记，再在本机设置中手工配对。");
        return;
    }
    if (full) {
        backend::discard_native_pair_ticket(backend_state, pid, port);
        record(std::nullopt, "error", "本机配对数量已达上限，未创建新的自动登记。");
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
               "本机状态无法安全保存或已有停用记录，未发送新的自动配对请求。请打开本机设置手工核对。");
        return;
    }
    const auto& answer = std::get<1>(attempt);
    if (!answer || (answer->status != 200 && answer->status != 403 && answer->status != 409)) {
        record(unknown, "error",
               "本机自动登记的结果未知。请在家中检查并移除可能留下的登记，再在本机设置中手工配对。");
        return;
    }
    if (answer->status == 409) {
        record(std::nullopt, "owner_required",
               "请先完成所有者认领或明确迁移旧家，再在本机设置中手工配对。本次自动登记已停用，不会在重启后自动补授权。");
        return;
    }
    if (answer->status == 403) {
        record(std::nullopt, "denied",
               "本机启动票据已失效，自动配对未启用。请在本机设置中手工配对；重启不会自动补授权。");
        return;
    }
    const auto still_local = local_backend_origin(app);
    if (!backend::backend_is_current(backend_state, pid, port) || !still_local || *still_local != expected_origin ||
        !answer->json.is_object() || answer->json.as_object().size() != 6) {
        record(unknown, "error", "本机服务或登记应答已变化，自动配对未启用。请在家中检查本次登记后手工配对。");
        return;
    }
    records::Value body = answer->json;
    body.set("type", "paired");
    std::optional<std::pair<Registration, std::string>> paired;
    if (auto parsed = parse_pair_reply(body, expected_origin, *home, connector_id, std::string(auto_pair_name)))
        paired = std::move(*parsed);
    if (!paired) {
        record(unknown, "error", "本机配对授权无法核对，未保存凭据。请在家中移除本次登记后手工配对。");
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
        record(unknown, "error", "本机服务已停止，自动配对未启用；请在家中检查本次登记。");
        return;
    }
    if (!add_auto_registration(manager, connections, registration)) {
        (void)delete_computer_credential(*manager.secret_store, secrets, credential_identity(registration),
                                         records::CredentialStorage::keychain);
        record(Block{*home, "secret_storage"}, "error",
               "本机配对配置未能保存，自动连接未启用。请在家中移除本次登记后手工配对。");
    }
}

}  // namespace qm::connector
