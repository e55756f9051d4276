/*
 * Checks, names, loads, stores and deletes the credential that belongs to one registration. The
 * home and connector identifiers form a key, which is used directly in the secret store or built
 * into a file name in the secrets folder. The caller passes the storage kind, and nothing here
 * falls back from one kind to the other, so loading and deleting must use the kind that was used
 * for storing. Credentials are checked both before they are written and after they are read.
 */
#include "connector/credentials.h"

#include <unistd.h>

#include <cerrno>

#include "connector/connector_texts.h"
#include "connector/identifiers.h"
#include "connector/private_store.h"

namespace qm::connector {

namespace {

using records::CredentialStorage;

constexpr std::string_view credentials_development_identifier = "com.pelda.quillmar.dev";
constexpr std::size_t credential_max = 512;

}  // namespace

CredentialIdentity credential_identity(const records::Registration& registration) {
    // The initialization is positional: home first, then connector, matching the field order of
    // CredentialIdentity.
    return {registration.home_instance_id, registration.connector_id};
}

bool is_credential(std::string_view bytes) {
    if (bytes.size() < 32 || bytes.size() > credential_max) return false;
    for (const char c : bytes) {
        // Gives byte values from 0 to 255 whatever the sign of char. The byte 0xE4, for instance,
        // becomes 228 and fails the upper bound; a space is 32 and fails the lower one.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126) return false;
    }
    return true;
}

std::expected<std::string, std::string> credential_key_name(const CredentialIdentity& identity) {
    // Both parts are checked before joining because the key also ends up in a file name, where an
    // arbitrary string could change the path.
    if (!is_hex32(identity.home_instance_id) || !is_hex32(identity.connector_id))
        return std::unexpected(std::string(computer_identity_invalid));
    return identity.home_instance_id + ":" + identity.connector_id;
}

std::expected<fs::path, std::string> private_credential_path(const fs::path& secrets_dir,
                                                             const CredentialIdentity& identity) {
    auto key = credential_key_name(identity);
    if (!key) return std::unexpected(key.error());
    return secrets_dir / (std::string(credentials_development_identifier) + ":" + *key + ".secret");
}

std::expected<std::string, std::string> load_computer_credential(SecretStore& store, const fs::path& secrets_dir,
                                                                 const CredentialIdentity& identity,
                                                                 CredentialStorage storage) {
    if (storage == CredentialStorage::keychain) {
        auto key = credential_key_name(identity);
        if (!key) return std::unexpected(key.error());
        auto secret = store.load(*key);
        if (!secret) return std::unexpected(secret.error());
        // The store's content is checked again, so an entry that was altered or damaged there is
        // refused and not passed on.
        if (!is_credential(*secret)) return std::unexpected(std::string(credential_invalid));
        return secret;
    }
    auto path = private_credential_path(secrets_dir, identity);
    if (!path) return std::unexpected(path.error());
    // Passing credential_max bounds the read: a file of 513 bytes is to be reported as too_long.
    auto content = read_private_file(*path, credential_max);
    if (!content) {
        // Each case returns, so the code below runs only with content present. A new
        // PrivateReadError value needs its own case here, or control would reach the dereference
        // without content.
        switch (content.error()) {
            case PrivateReadError::missing:
            case PrivateReadError::unopenable:
            case PrivateReadError::unreadable: return std::unexpected(std::string(credential_unreadable));
            case PrivateReadError::unverifiable: return std::unexpected(std::string(credential_unverifiable));
            case PrivateReadError::not_regular:
            case PrivateReadError::too_long: return std::unexpected(std::string(credential_file_invalid));
        }
    }
    if (!is_credential(*content)) return std::unexpected(std::string(credential_invalid));
    return std::move(*content);
}

std::expected<void, std::string> store_computer_credential(SecretStore& store, const fs::path& secrets_dir,
                                                           const CredentialIdentity& identity,
                                                           CredentialStorage storage, std::string_view credential) {
    // Comes before the storage is chosen, so neither kind receives a malformed credential.
    if (!is_credential(credential)) return std::unexpected(std::string(credential_invalid));
    if (storage == CredentialStorage::keychain) {
        auto key = credential_key_name(identity);
        if (!key) return std::unexpected(key.error());
        return store.store(*key, credential);
    }
    auto path = private_credential_path(secrets_dir, identity);
    if (!path) return std::unexpected(path.error());
    return write_file_atomically(*path, credential);
}

std::expected<void, std::string> delete_computer_credential(SecretStore& store, const fs::path& secrets_dir,
                                                            const CredentialIdentity& identity,
                                                            CredentialStorage storage) {
    if (storage == CredentialStorage::keychain) {
        auto key = credential_key_name(identity);
        if (!key) return std::unexpected(key.error());
        return store.remove(*key);
    }
    auto path = private_credential_path(secrets_dir, identity);
    if (!path) return std::unexpected(path.error());
    if (::unlink(path->c_str()) != 0) {
        // A file that is already gone counts as deleted, which lets a removal be repeated. errno
        // is read right after unlink, before another call can change it.
        if (errno == ENOENT) return {};
        return std::unexpected(std::string(credential_not_deleted));
    }
    // Removing a name changes the folder, and that change may be lost in a crash until the folder
    // is synced. A failure here is therefore reported even though the file is no longer visible.
    if (!sync_dir(secrets_dir)) return std::unexpected(std::string(credential_deletion_unconfirmed));
    return {};
}

std::expected<void, std::string> store_auto_pair_credential(SecretStore& store, const fs::path& secrets_dir,
                                                            const records::Registration& registration,
                                                            std::string_view credential) {
    // The storage kind is fixed: there is no question to the user and no private file as a
    // substitute. The specific error is dropped in favour of a text that explains the next steps.
    auto stored = store_computer_credential(store, secrets_dir, credential_identity(registration),
                                            CredentialStorage::keychain, credential);
    if (!stored)
        return std::unexpected(
            std::string(auto_pair_secret_storage_failed));
    return {};
}

}  // namespace qm::connector
