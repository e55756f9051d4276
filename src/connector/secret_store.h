#pragma once
// The system secret store that a "keychain" credential lives in. The
// manager's default refuses every operation; the assembled application puts
// the desktop's keyring in its place (secret_service_store.h), and tests may
// use an in-memory store to reach the paths that follow a stored credential.

#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "connector/connector_texts.h"

namespace qm::connector {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The key is a checked credential key name; the texts are the callers'.
    virtual std::expected<void, std::string> store(std::string_view key, std::string_view secret) = 0;
    virtual std::expected<std::string, std::string> load(std::string_view key) = 0;
    // Removing a key that is not there succeeds.
    virtual std::expected<void, std::string> remove(std::string_view key) = 0;
};

// Every operation: "此系统的秘密存储尚未就绪".
class UnavailableSecretStore final : public SecretStore {
public:
    std::expected<void, std::string> store(std::string_view, std::string_view) override;
    std::expected<std::string, std::string> load(std::string_view) override;
    std::expected<void, std::string> remove(std::string_view) override;
};

// Keeps secrets in memory for the life of the object (tests).
class MemorySecretStore final : public SecretStore {
public:
    std::expected<void, std::string> store(std::string_view key, std::string_view secret) override;
    // A missing key: "无法读取电脑凭据", as a missing private file.
    std::expected<std::string, std::string> load(std::string_view key) override;
    std::expected<void, std::string> remove(std::string_view key) override;

    std::map<std::string, std::string, std::less<>> contents();

private:
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> secrets_;
};

}  // namespace qm::connector
