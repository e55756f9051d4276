/*
 * Parses minisign public keys and signatures from their text form and checks data against them
 * with libsodium. The text is cut into lines and decoded into fixed-size fields; a verifier then
 * takes key and signature, absorbs the data in pieces, and ends by checking the data signature
 * followed by the one over the trusted comment. Prehashed data goes through a running hash, while
 * the legacy form needs the complete message in one stretch, so the whole-buffer and whole-file
 * functions go around the verifier's buffer for it. The comment they return can then be matched
 * against an offered version.
 */
#include "updater/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/os_error.h"
#include "platform/sodium_init.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace qm::updater {
namespace {

// Both prefixes include the space after the colon, so that the trusted comment cut off behind its
// prefix starts at its first own character. A space left in front would become part of the text
// the global signature is checked over.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kReadPiece = 1 << 16;

SignatureError fail(SignatureErrorKind kind, std::string detail) { return SignatureError{kind, std::move(detail)}; }

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
    // Four characters carry three bytes; the extra three make up for the rounded-down division. A
    // 56-character key line reserves 45 bytes and decodes to 42.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it cannot use and still reports
    // success. Comparing that pointer with the end of the text is what turns trailing characters
    // into an error.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected("not base64");
    bytes.resize(length);
    return bytes;
}

// The lines of a key or signature file: "\n" or "\r\n" endings, and nothing
// but one final line ending after the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b";
    // "a\n\n" gives "a" and an empty line, which then breaks the exact line counts the parsers ask
    // for.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A '\r' left on the trusted comment would be hashed in with it, and the global signature
        // would fail for a file saved with Windows line endings.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The length comes from the destination alone, so the caller must already know that N bytes are
// there: 10 + 32 = 42 for a key, 10 + 64 = 74 for a signature.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
    std::memcpy(out.data(), from, N);
}

}  // namespace

std::string_view signature_error_kind_name(SignatureErrorKind kind) {
    // There is no default label, so a compiler can warn about an enumerator added without a name.
    // The return after the switch is for a value outside the enumeration.
    switch (kind) {
        case SignatureErrorKind::malformed_public_key: return "malformed_public_key";
        case SignatureErrorKind::malformed_signature: return "malformed_signature";
        case SignatureErrorKind::unsupported_algorithm: return "unsupported_algorithm";
        case SignatureErrorKind::key_id_mismatch: return "key_id_mismatch";
        case SignatureErrorKind::data_signature_invalid: return "data_signature_invalid";
        case SignatureErrorKind::comment_signature_invalid: return "comment_signature_invalid";
        case SignatureErrorKind::signed_version_missing: return "signed_version_missing";
        case SignatureErrorKind::signed_version_mismatch: return "signed_version_mismatch";
        case SignatureErrorKind::unreadable_file: return "unreadable_file";
    }
    return "unknown";
}

std::expected<MinisignPublicKey, SignatureError> MinisignPublicKey::parse(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    // Unlike in a signature file, the space after the colon is not required here.
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
        return std::unexpected(fail(SignatureErrorKind::malformed_public_key, "not a minisign public key file"));
    auto bytes = decode_base64(lines[1]);
    // The 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key. The size has to be
    // checked before the indexing and the copies below.
    if (!bytes || bytes->size() != 42)
        return std::unexpected(fail(SignatureErrorKind::malformed_public_key, "the key line is not a minisign key"));
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected(fail(SignatureErrorKind::malformed_public_key, "the key is not an Ed25519 key"));
    MinisignPublicKey key;
    copy_into(key.key_id, bytes->data() + 2);
    copy_into(key.key, bytes->data() + 10);
    return key;
}

// Two layers of base64: the outer one yields the file's text, whose second line parse decodes
// again. The result holds its own arrays, so the decoded buffer may go when this returns.
std::expected<MinisignPublicKey, SignatureError> MinisignPublicKey::parse_base64(std::string_view base64) {
    auto text = decode_base64(base64);
    if (!text) return std::unexpected(fail(SignatureErrorKind::malformed_public_key, "the public key is not base64"));
    return parse(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

std::expected<MinisignSignature, SignatureError> MinisignSignature::parse(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return std::unexpected(fail(SignatureErrorKind::malformed_signature, "not a minisign signature file"));
    auto signature = decode_base64(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature.
    if (!signature || signature->size() != 74)
        return std::unexpected(fail(SignatureErrorKind::malformed_signature, "the signature line does not decode"));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64)
        return std::unexpected(fail(SignatureErrorKind::malformed_signature, "the global signature does not decode"));

    MinisignSignature parsed;
    const std::uint8_t a = (*signature)[0], b = (*signature)[1];
    // The key file says "Ed" for both forms, so these letters select how the data is signed and
    // are not compared with the key's.
    if (a != 'E' || (b != 'D' && b != 'd'))
        return std::unexpected(fail(SignatureErrorKind::unsupported_algorithm, "unknown signature algorithm"));
    parsed.prehashed = b == 'D';
    copy_into(parsed.key_id, signature->data() + 2);
    copy_into(parsed.signature, signature->data() + 10);
    parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    copy_into(parsed.global_signature, global->data());
    return parsed;
}

std::expected<MinisignSignature, SignatureError> MinisignSignature::parse_base64(std::string_view base64) {
    auto text = decode_base64(base64);
    if (!text) return std::unexpected(fail(SignatureErrorKind::malformed_signature, "the signature is not base64"));
    return parse(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

// Defined here so that the header needs no libsodium types. Key and signature are copies, so the
// caller's objects need not outlive the verifier. Depending on signature.prehashed, either hash or
// legacy_data is in use, not both.
struct MinisignVerifier::State {
    MinisignPublicKey key;
    MinisignSignature signature;
    crypto_generichash_state hash{};
    std::string legacy_data;  // the legacy form signs the data itself
};

// The special members are defined after State because unique_ptr needs the complete type to delete
// it. A moved-from verifier holds no state: update and finish must not be called on it.
MinisignVerifier::MinisignVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

std::expected<MinisignVerifier, SignatureError> MinisignVerifier::begin(const MinisignPublicKey& key,
                                                                        const MinisignSignature& signature) {
    platform::ensure_sodium();
    // The key id is covered by neither signature. A match only says that this is the key to try;
    // the proof comes from the checks in finish.
    if (signature.key_id != key.key_id)
        return std::unexpected(fail(SignatureErrorKind::key_id_mismatch, "signed with another key"));
    auto state = std::make_unique<State>();
    state->key = key;
    state->signature = signature;
    // BLAKE2b mixes the output length into its starting state, so this length must equal the
    // digest size in finish. The null key of length 0 selects the unkeyed hash.
    if (signature.prehashed) crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    return MinisignVerifier(std::move(state));
}

// Pieces may be split anywhere, but must arrive in the order of the data; both branches give the
// same result as one call with everything.
void MinisignVerifier::update(std::span<const char> data) {
    if (state_->signature.prehashed)
        crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    else
        state_->legacy_data.append(data.data(), data.size());
}

namespace {

std::expected<std::string, SignatureError> check_comment(const MinisignPublicKey& key,
                                                         const MinisignSignature& signature) {
    // The signed message is the 64 raw bytes of the data signature followed directly by the
    // comment, without its prefix or line ending. This binds the comment to that one signature, so
    // a comment taken from another release's file fails here.
    std::string signed_text(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    signed_text += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                    key.key.data()) != 0)
        return std::unexpected(fail(SignatureErrorKind::comment_signature_invalid, "the trusted comment was altered"));
    return signature.trusted_comment;
}

std::expected<std::string, SignatureError> check_data(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                      const unsigned char* message, std::size_t length) {
    // The data is checked first, so altered data is reported as such even when the comment was
    // altered too. Success depends on both checks, since the comment is returned through
    // check_comment alone.
    if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0)
        return std::unexpected(fail(SignatureErrorKind::data_signature_invalid, "the data does not match its signature"));
    return check_comment(key, signature);
}

}  // namespace

// Call it once, after the last update: finalizing ends the hash state, which can take no more
// data.
std::expected<std::string, SignatureError> MinisignVerifier::finish() {
    State& state = *state_;
    if (!state.signature.prehashed)
        return check_data(state.key, state.signature, reinterpret_cast<const unsigned char*>(state.legacy_data.data()),
                          state.legacy_data.size());
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // In the prehashed form the 64-byte digest takes the place of the message in the signature
    // check.
    crypto_generichash_final(&state.hash, digest.data(), digest.size());
    return check_data(state.key, state.signature, digest.data(), digest.size());
}

std::expected<std::string, SignatureError> minisign_verify(const MinisignPublicKey& key,
                                                           const MinisignSignature& signature,
                                                           std::span<const char> data) {
    auto verifier = MinisignVerifier::begin(key, signature);
    if (!verifier) return std::unexpected(verifier.error());
    // The verifier served only for the key id check here. Feeding it would copy all of the data
    // into legacy_data, while the caller's buffer is already in one piece.
    if (!signature.prehashed)
        return check_data(key, signature, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    verifier->update(data);
    return verifier->finish();
}

std::expected<std::string, SignatureError> minisign_verify_file(const MinisignPublicKey& key,
                                                                const MinisignSignature& signature,
                                                                const std::filesystem::path& file) {
    auto verifier = MinisignVerifier::begin(key, signature);
    // The key id is compared before the file is opened, so a wrong key is reported even when the
    // file cannot be read.
    if (!verifier) return std::unexpected(verifier.error());
    auto opened = platform::open_regular_file(file, O_RDONLY, platform::Links::follow);
    if (!opened) return std::unexpected(fail(SignatureErrorKind::unreadable_file, opened.error().text()));
    const platform::UniqueFd& fd = opened->fd;
    const struct stat& info = opened->info;

    if (!signature.prehashed) {
        const auto size = static_cast<std::size_t>(info.st_size);
        // mmap refuses a length of 0, so an empty file is checked as a message of length 0 without
        // a mapping.
        if (size == 0) return check_data(key, signature, reinterpret_cast<const unsigned char*>(""), 0);
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        // A failed mmap returns MAP_FAILED, which is not a null pointer.
        if (mapped == MAP_FAILED)
            return std::unexpected(fail(SignatureErrorKind::unreadable_file, platform::last_os_error_text()));
        ::madvise(mapped, size, MADV_SEQUENTIAL);
        // The check must finish before the mapping is removed. Its result owns its strings and
        // does not point into the file.
        auto result = check_data(key, signature, static_cast<const unsigned char*>(mapped), size);
        ::munmap(mapped, size);
        return result;
    }

    std::vector<char> piece(kReadPiece);
    for (;;) {
        // A short read is fine, as only the bytes received are hashed; 0 marks the end of the
        // file. A read error ends the check without a verdict on the signature.
        auto got = platform::read_some(fd.get(), piece);
        if (!got) return std::unexpected(fail(SignatureErrorKind::unreadable_file, got.error()));
        if (*got == 0) break;
        verifier->update(std::span<const char>(piece.data(), *got));
    }
    return verifier->finish();
}

// Expects a comment that verification has returned; nothing here checks a signature.
std::expected<void, SignatureError> check_signed_version(std::string_view trusted_comment, std::string_view version) {
    std::optional<std::string_view> signed_version;
    std::size_t start = 0;
    // For "timestamp:1\tversion:0.3.21" the first field ends at 11, the next starts at 12 and
    // yields "0.3.21" after its 8-character label. The last field sets start to size + 1, which
    // ends the loop. Repeated separators give empty fields that match nothing.
    while (start <= trusted_comment.size()) {
        auto end = trusted_comment.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = trusted_comment.size();
        const auto field = trusted_comment.substr(start, end - start);
        if (field.starts_with("version:")) {
            // A second version field is refused even if it repeats the same text, so the outcome
            // never depends on which one is read.
            if (signed_version)
                return std::unexpected(fail(SignatureErrorKind::signed_version_missing, "the version is signed twice"));
            signed_version = field.substr(8);
        }
        start = end + 1;
    }
    if (!signed_version || signed_version->empty())
        return std::unexpected(fail(SignatureErrorKind::signed_version_missing, "no signed version"));
    // Compared as text, not by precedence: "0.3.21" and "0.3.21+b1" differ.
    if (*signed_version != version)
        return std::unexpected(fail(SignatureErrorKind::signed_version_mismatch,
                                    "signed for " + std::string(*signed_version) + ", offered as " + std::string(version)));
    return {};
}

}  // namespace qm::updater
