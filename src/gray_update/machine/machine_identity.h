#pragma once
// This computer's machine identity: an Ed25519 key pair made from a random
// 32-byte seed kept in the machine-seed credential file. Its public half,
// written as the machine code ("win-" and 64 lower-case hex digits), is what
// the user copies; its private half signs machine claims, with which the
// rollout service may admit this computer to the gray channel without an
// enrollment code.
//
// Seeds and private keys live only as long as one operation and are wiped
// from memory when they go.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/data_protection.h"
#include "records/update_records.h"

namespace qm::gray_update {

// The first line of every claim text: what the signature is for. The rollout
// service verifies against the same line.
inline constexpr std::string_view claim_signing_context = "quillmar-desktop-rollout-machine-claim-v1";
static_assert(claim_signing_context.size() == 41);

// The platform word at the start of machine codes.
inline constexpr std::string_view machine_code_platform = "win";
inline constexpr std::size_t machine_code_length = 68;  // "win-" + 64 hex digits

inline constexpr std::size_t seed_bytes = 32;
inline constexpr std::size_t nonce_bytes = 16;

// Lower-case hex, two digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// An Ed25519 key pair; the private half is wiped when the object goes.
class MachineKey {
public:
    // The key pair derived from a seed (RFC 8032). Fails only when the
    // library cannot start.
    static std::expected<MachineKey, std::string> from_seed(std::span<const std::uint8_t, seed_bytes> seed);

    MachineKey(MachineKey&& other) noexcept;
    MachineKey& operator=(MachineKey&&) = delete;
    MachineKey(const MachineKey&) = delete;
    ~MachineKey();

    std::span<const std::uint8_t, 32> public_key() const { return public_; }
    // The 64-byte signature of the message (deterministic).
    std::array<std::uint8_t, 64> sign(std::string_view message) const;

private:
    MachineKey() = default;
    std::array<std::uint8_t, 32> public_{};
    std::array<std::uint8_t, 64> secret_{};
};

// "win-" and the public key in lower-case hex.
std::string format_machine_code(const MachineKey& key);

// The key of a stored seed text: exactly 64 lower-case hex digits, else the
// credential error text.
std::expected<MachineKey, std::string> parse_machine_seed(std::string_view text);

// The key of the seed file; none when there is no seed file.
std::expected<std::optional<MachineKey>, std::string> read_machine_credential(
    const std::filesystem::path& seed_path, const platform::DataProtection& protection);

// The five lines the signature covers, joined by line feeds, none at the end:
// the signing context, the machine code, the version, issued_at in decimal
// and the nonce in hex.
std::string machine_claim_text(std::string_view machine_code, std::string_view version, std::uint64_t issued_at,
                               std::string_view nonce_hex);

// The claim for the key, signed over its claim text.
records::MachineClaim sign_machine_claim(const MachineKey& key, std::string_view version, std::uint64_t issued_at,
                                         std::span<const std::uint8_t, nonce_bytes> nonce);

struct MachineSecretPaths {
    std::filesystem::path seed;
    std::filesystem::path token;
};

// The machine code for the user, under the machine lock: the stored seed's
// code; with neither a seed nor a machine token, a new seed is drawn, stored
// and its code given. A machine token without a seed is a failure (a new seed
// would not match what the service admitted). Blocks: file and key work.
std::expected<std::string, std::string> compute_machine_code(const MachineSecretPaths& paths,
                                                             const platform::DataProtection& protection);

}  // namespace qm::gray_update
