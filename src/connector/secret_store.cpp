/*
 * Holds two stores behind the same three operations: one refuses each call with the fixed
 * unavailable text, the other keeps secrets in a map in memory. The memory store takes its mutex
 * in each method, so threads may share one object, and what it hands out is a copy.
 */
#include "connector/secret_store.h"

#include "connector/connector_texts.h"

namespace qm::connector {

std::expected<void, std::string> UnavailableSecretStore::store(std::string_view, std::string_view) {
    return std::unexpected(std::string(secret_store_unavailable));
}

std::expected<std::string, std::string> UnavailableSecretStore::load(std::string_view) {
    return std::unexpected(std::string(secret_store_unavailable));
}

std::expected<void, std::string> UnavailableSecretStore::remove(std::string_view) {
    return std::unexpected(std::string(secret_store_unavailable));
}

std::expected<void, std::string> MemorySecretStore::store(std::string_view key, std::string_view secret) {
    std::lock_guard lock(mutex_);
    // Storing under a key that already exists replaces its secret.
    secrets_.insert_or_assign(std::string(key), std::string(secret));
    return {};
}

std::expected<std::string, std::string> MemorySecretStore::load(std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto found = secrets_.find(key);
    if (found == secrets_.end()) return std::unexpected(std::string(credential_unreadable));
    // The copy is made before the lock is released.
    return found->second;
}

std::expected<void, std::string> MemorySecretStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (const auto found = secrets_.find(key); found != secrets_.end()) secrets_.erase(found);
    return {};
}

std::map<std::string, std::string, std::less<>> MemorySecretStore::contents() {
    std::lock_guard lock(mutex_);
    return secrets_;
}

}  // namespace qm::connector
