#pragma once
// The computer credential a home gave this computer at pairing: 32 to 512
// printable ASCII bytes without the space, kept outside registrations.json
// either in the system secret store ("keychain") or in a private file of the
// secrets folder ("private_file"), and nowhere else.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "connector/secret_store.h"
#include "records/connector_records.h"

namespace qm::connector {

namespace fs = std::filesystem;

struct CredentialIdentity {
    std::string home_instance_id;
    std::string connector_id;
};

CredentialIdentity credential_identity(const records::Registration& registration);

// 32 to 512 bytes, each from 33 to 126.
bool is_credential(std::string_view bytes);

// "<home>:<connector>", or "电脑身份无效" unless both are identifiers.
std::expected<std::string, std::string> credential_key_name(const CredentialIdentity& identity);

// secrets/com.pelda.quillmar.dev:<home>:<connector>.secret
std::expected<fs::path, std::string> private_credential_path(const fs::path& secrets_dir,
                                                             const CredentialIdentity& identity);

std::expected<std::string, std::string> load_computer_credential(SecretStore& store, const fs::path& secrets_dir,
                                                                 const CredentialIdentity& identity,
                                                                 records::CredentialStorage storage);
std::expected<void, std::string> store_computer_credential(SecretStore& store, const fs::path& secrets_dir,
                                                           const CredentialIdentity& identity,
                                                           records::CredentialStorage storage,
                                                           std::string_view credential);
std::expected<void, std::string> delete_computer_credential(SecretStore& store, const fs::path& secrets_dir,
                                                            const CredentialIdentity& identity,
                                                            records::CredentialStorage storage);

// Automatic pairing stores in the secret store only; any failure is
// "系统秘密存储不可用，本机自动配对未启用；请打开本机设置，并在家中移除本次登记后手工配对。".
std::expected<void, std::string> store_auto_pair_credential(SecretStore& store, const fs::path& secrets_dir,
                                                            const records::Registration& registration,
                                                            std::string_view credential);

}  // namespace qm::connector
