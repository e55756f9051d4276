#pragma once
// minisign signatures, checked with libsodium: the prehashed form ("ED", the
// signature over the BLAKE2b-512 of the data) and the legacy form ("Ed", over
// the data itself). Order of the checks: the algorithm and the key id, the
// signature over the data, then the global signature over that signature and
// the trusted comment; the trusted comment is handed out only after both hold.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qm::updater {

enum class SignatureErrorKind {
    malformed_public_key,
    malformed_signature,
    unsupported_algorithm,      // neither "Ed" nor "ED"
    key_id_mismatch,            // signed with another key
    data_signature_invalid,     // the data is not what was signed
    comment_signature_invalid,  // the trusted comment is not what was signed
    signed_version_missing,     // the trusted comment names no version
    signed_version_mismatch,    // it names another version
    unreadable_file,
};

struct SignatureError {
    SignatureErrorKind kind;
    std::string detail;
};

std::string_view signature_error_kind_name(SignatureErrorKind kind);

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // The key file's text: an "untrusted comment:" line, then the base64 key line.
    static std::expected<MinisignPublicKey, SignatureError> parse(std::string_view file_text);
    // The base64 of that text, as the updater settings carry it.
    static std::expected<MinisignPublicKey, SignatureError> parse_base64(std::string_view base64);
};

struct MinisignSignature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // not to be trusted before verification
    std::array<std::uint8_t, 64> global_signature{};

    // The signature file's text: untrusted comment, signature line, "trusted
    // comment: " line, global signature line.
    static std::expected<MinisignSignature, SignatureError> parse(std::string_view file_text);
    // The base64 of that text, as release manifests carry it.
    static std::expected<MinisignSignature, SignatureError> parse_base64(std::string_view base64);
};

// Verification fed piece by piece. The prehashed form keeps only the hash
// state; the legacy form has to keep the whole data until the end.
class MinisignVerifier {
public:
    // Fails at once for an unknown algorithm or another key id.
    static std::expected<MinisignVerifier, SignatureError> begin(const MinisignPublicKey& key,
                                                                 const MinisignSignature& signature);
    MinisignVerifier(MinisignVerifier&&) noexcept;
    MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
    ~MinisignVerifier();

    void update(std::span<const char> data);
    // Checks both signatures; the trusted comment on success.
    std::expected<std::string, SignatureError> finish();

private:
    struct State;
    explicit MinisignVerifier(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The whole data at once (no copy is made).
std::expected<std::string, SignatureError> minisign_verify(const MinisignPublicKey& key,
                                                           const MinisignSignature& signature,
                                                           std::span<const char> data);

// A file, read in pieces for the prehashed form and mapped for the legacy one,
// so that neither holds a copy of it in memory.
std::expected<std::string, SignatureError> minisign_verify_file(const MinisignPublicKey& key,
                                                                const MinisignSignature& signature,
                                                                const std::filesystem::path& file);

// The version a verified trusted comment was signed for: its one field
// "version:<v>" among fields separated by tabs or spaces. Missing, empty or
// given twice: signed_version_missing; another text than `version`:
// signed_version_mismatch.
std::expected<void, SignatureError> check_signed_version(std::string_view trusted_comment, std::string_view version);

}  // namespace qm::updater
