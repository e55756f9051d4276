/*
 * Turns a stored or freshly drawn seed into a signing key pair, and the key into a machine code or
 * a signed claim. compute_machine_code holds the machine lock while it reads or creates the seed
 * file; sign_machine_claim fills in the claim first and signs the text built from it. Seed and
 * MachineKey wipe themselves, while strings holding a seed are wiped by hand.
 */
#include "gray_update/machine/machine_identity.h"

#include <sodium.h>

#include "gray_update/machine/credential_files.h"
#include "platform/random.h"
#include "platform/sodium_init.h"

namespace qm::gray_update {

namespace {

std::unexpected<std::string> identity_failure() { return std::unexpected(std::string(credential_error_text)); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper-case digits are not the stored form
}

// A seed on the stack, wiped when it goes.
struct Seed {
    std::array<std::uint8_t, seed_bytes> bytes{};
    Seed() = default;
    Seed(const Seed&) = delete;
    ~Seed() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) { return platform::to_hex(bytes); }

std::expected<MachineKey, std::string> MachineKey::from_seed(std::span<const std::uint8_t, seed_bytes> seed) {
    // libsodium has to be initialised before its other functions are used.
    platform::ensure_sodium();
    MachineKey key;
    if (crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data()) != 0) return identity_failure();
    return key;
}

// Moving an array only copies it, so the private half left in the source is wiped here at once and
// not first by its destructor.
MachineKey::MachineKey(MachineKey&& other) noexcept : public_(other.public_), secret_(other.secret_) {
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

MachineKey::~MachineKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, 64> MachineKey::sign(std::string_view message) const {
    std::array<std::uint8_t, 64> signature{};
    // The length pointer may be null because a detached Ed25519 signature always has 64 bytes.
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_.data());
    return signature;
}

std::string format_machine_code(const MachineKey& key) {
    std::string code(machine_code_platform);
    code += '-';
    // Three letters, the dash and 64 digits give the 68 characters of machine_code_length.
    platform::append_hex(key.public_key(), code);
    return code;
}

std::expected<MachineKey, std::string> parse_machine_seed(std::string_view text) {
    // 32 bytes need 64 digits; this test also keeps the index 2 * i + 1, at most 63, inside the
    // text.
    if (text.size() != 2 * seed_bytes) return identity_failure();
    Seed seed;
    for (std::size_t i = 0; i < seed_bytes; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return identity_failure();
        // For the digits "a3", high is 10 and low is 3, which gives 10 * 16 + 3 = 163.
        seed.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return MachineKey::from_seed(seed.bytes);
}

std::expected<std::optional<MachineKey>, std::string> read_machine_credential(
    const std::filesystem::path& seed_path, const platform::DataProtection& protection) {
    auto stored = read_credential_file(seed_path, protection);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::optional<MachineKey>();
    auto key = parse_machine_seed(**stored);
    // Wiped before the key is tested, so a malformed seed text is cleared as well.
    sodium_memzero((*stored)->data(), (*stored)->size());
    if (!key) return std::unexpected(key.error());
    return std::optional<MachineKey>(std::move(*key));
}

std::string machine_claim_text(std::string_view machine_code, std::string_view version, std::uint64_t issued_at,
                               std::string_view nonce_hex) {
    std::string text(claim_signing_context);
    text.append("\n").append(machine_code).append("\n").append(version).append("\n");
    text.append(std::to_string(issued_at)).append("\n").append(nonce_hex);
    return text;
}

records::MachineClaim sign_machine_claim(const MachineKey& key, std::string_view version, std::uint64_t issued_at,
                                         std::span<const std::uint8_t, nonce_bytes> nonce) {
    records::MachineClaim claim;
    claim.machine_code = format_machine_code(key);
    claim.version = std::string(version);
    claim.issued_at = issued_at;
    claim.nonce = hex_lower(nonce);
    // Signs the same code and nonce strings that the claim carries, so that what is sent and what
    // the signature covers agree.
    claim.signature = hex_lower(key.sign(machine_claim_text(claim.machine_code, version, issued_at, claim.nonce)));
    return claim;
}

std::expected<std::string, std::string> compute_machine_code(const MachineSecretPaths& paths,
                                                             const platform::DataProtection& protection) {
    // Held until the function returns: without it two callers could both find no seed and each
    // store one, and the first would show a code whose seed was overwritten.
    auto lock = lock_machine_credentials(paths.seed);
    if (!lock) return std::unexpected(lock.error());

    auto stored = read_machine_credential(paths.seed, protection);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) return format_machine_code(**stored);

    auto token = credential_file_exists(paths.token);
    if (!token) return std::unexpected(token.error());
    if (*token) return identity_failure();

    Seed seed;
    if (!platform::fill_random(seed.bytes)) return identity_failure();
    auto key = MachineKey::from_seed(seed.bytes);
    if (!key) return std::unexpected(key.error());
    std::string text = hex_lower(seed.bytes);
    // Stored before the code is given out, so a new code is returned only once its seed is in the
    // file.
    auto written = write_credential_file(paths.seed, text, protection);
    // Placed before the test of written, so the text is also wiped when storing failed.
    sodium_memzero(text.data(), text.size());
    if (!written) return std::unexpected(written.error());
    return format_machine_code(*key);
}

}  // namespace qm::gray_update
