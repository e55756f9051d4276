#pragma once
// The desktop's Secret Service (a keyring daemon on the session bus) as the
// system secret store. Each credential is one item of our own schema, found by
// the application identifier and the credential key name, in the keyring's
// default collection.
//
// Every operation opens its own bus connection and ends within its time limit:
// no session bus, no keyring on it, no default collection, a locked collection
// or item (which would need the user at a prompt), and a keyring that does not
// answer in time all give "此系统的秘密存储尚未就绪". Nothing here ever asks the
// keyring to unlock or to create a collection. Call it only where blocking
// is allowed (connector operations, the start-up thread, the supervisors).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "connector/secret_store.h"
#include "platform/clock.h"

namespace qm::connector {

inline constexpr std::chrono::milliseconds secret_service_time_limit{std::chrono::seconds(5)};

// The session bus as this process's environment names it:
// DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in XDG_RUNTIME_DIR when it
// exists. Never an address that would start a bus of its own.
std::optional<std::string> session_bus_address();

class SecretServiceStore final : public SecretStore {
public:
    explicit SecretServiceStore(std::string application,
                                std::chrono::milliseconds time_limit = secret_service_time_limit,
                                platform::Clock& clock = platform::system_clock());

    std::expected<void, std::string> store(std::string_view key, std::string_view secret) override;
    // No item for the key: "无法读取电脑凭据".
    std::expected<std::string, std::string> load(std::string_view key) override;
    std::expected<void, std::string> remove(std::string_view key) override;

private:
    std::string application_;
    std::chrono::milliseconds time_limit_;
    // What the time limit is kept on; it outlives the store.
    platform::Clock* clock_;
};

}  // namespace qm::connector
