// The machine identity: the code of a known seed, the stored seed's form, the
// claim text and its signature, and the machine code for the user.

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gray_update/machine/credential_files.h"
#include "gray_update/machine/machine_identity.h"
#include "places/temp_dir.h"

namespace qm::gray_update {
namespace {

namespace fs = std::filesystem;

// RFC 8032, section 7.1, test 1: the secret key (our seed) and its public key.
constexpr std::string_view known_seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// "win-" followed by the public key in lower-case hex, 4 + 64 characters. verifies() relies on
// this when it skips the first four.
constexpr std::string_view known_code = "win-d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The signature that the same test vector gives for an empty message.
constexpr std::string_view known_empty_signature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
    "4655141438e7a100b";

const std::string error_text(credential_error_text);

// Takes the public key from the code itself, so a claim can be verified with nothing but its own
// fields. The code must have at least the 4 characters of its prefix, or the subtraction would
// wrap around. A wrong digit or too many digits fail the decoding and give false.
bool verifies(std::string_view code, std::string_view text, std::string_view signature_hex) {
    std::array<unsigned char, 32> public_key{};
    std::array<unsigned char, 64> signature{};
    if (sodium_hex2bin(public_key.data(), 32, code.data() + 4, code.size() - 4, nullptr, nullptr, nullptr) != 0 ||
        sodium_hex2bin(signature.data(), 64, signature_hex.data(), signature_hex.size(), nullptr, nullptr, nullptr) != 0)
        return false;
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(), public_key.data()) == 0;
}

// Ed25519 signatures use no random input, so the same seed and message can be compared with fixed
// text.
TEST(MachineIdentity, AKnownSeedGivesItsKnownCodeAndSignsDeterministically) {
    auto key = parse_machine_seed(known_seed);
    ASSERT_TRUE(key);
    EXPECT_EQ(format_machine_code(*key), known_code);
    EXPECT_EQ(hex_lower(key->sign("")), known_empty_signature);
}

TEST(MachineIdentity, OnlyTheStoredFormOfASeedIsAccepted) {
    const std::string seed(known_seed);
    std::string upper = seed;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    // Each value breaks one rule: upper case, 63 digits, 65 digits, a trailing newline, a leading
    // space at the right length, a "g" among 64 characters, and nothing at all. None is trimmed or
    // converted into a valid seed.
    for (const std::string& bad : {upper, seed.substr(0, 63), seed + "0", seed + "\n", " " + seed.substr(1),
                                   seed.substr(0, 62) + "g0", std::string()}) {
        SCOPED_TRACE(bad);
        auto key = parse_machine_seed(bad);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), error_text);
    }
}

TEST(MachineIdentity, TheClaimTextHasFiveLinesAndTheSignatureCoversIt) {
    auto key = parse_machine_seed(known_seed);
    ASSERT_TRUE(key);
    // The first bytes test the hex form: 0x00 and 0x01 must keep their leading zero, and 0xab and
    // 0xff must come out in lower case without a sign.
    const std::array<std::uint8_t, nonce_bytes> nonce{0x00, 0x01, 0xab, 0xff, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Time and nonce are arguments, so the claim can be repeated exactly.
    const auto claim = sign_machine_claim(*key, "0.3.20", 1'700'000'000, nonce);
    EXPECT_EQ(claim.machine_code, known_code);
    EXPECT_EQ(claim.version, "0.3.20");
    EXPECT_EQ(claim.issued_at, 1'700'000'000u);
    EXPECT_EQ(claim.nonce, "0001abff0405060708090a0b0c0d0e0f");
    EXPECT_EQ(claim.signature.size(), 128u);

    const std::string text = machine_claim_text(claim.machine_code, claim.version, claim.issued_at, claim.nonce);
    // Written out by hand, so a change to the first line, the order or the separators fails here
    // even if signing and building the text change together.
    EXPECT_EQ(text, std::string("quillmar-desktop-rollout-machine-claim-v1\n") + std::string(known_code) +
                        "\n0.3.20\n1700000000\n0001abff0405060708090a0b0c0d0e0f");
    // Four newlines separate five lines; there is none after the nonce, and adding one would
    // change the signed bytes.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_TRUE(verifies(claim.machine_code, text, claim.signature));
    // The signature is over these exact bytes: another version line does not verify.
    EXPECT_FALSE(verifies(claim.machine_code, machine_claim_text(claim.machine_code, "0.3.21", claim.issued_at, claim.nonce),
                          claim.signature));

    auto other_nonce = nonce;
    // Flips one bit, so the nonce ends in 0e instead of 0f. That alone must change the signature.
    other_nonce[15] ^= 1;
    const auto second = sign_machine_claim(*key, "0.3.20", 1'700'000'000, other_nonce);
    EXPECT_NE(second.nonce, claim.nonce);
    EXPECT_NE(second.signature, claim.signature);
    // The whole text is compared, which fixes the order of the fields and keeps issued_at a number
    // without quotes.
    EXPECT_EQ(records::write_machine_claim(claim),
              R"({"machine_code":")" + std::string(known_code) +
                  R"(","version":"0.3.20","issued_at":1700000000,"nonce":"0001abff0405060708090a0b0c0d0e0f","signature":")" +
                  claim.signature + R"("})");
}

// temp is declared first because the key and both paths lie inside it. Each test gets a new
// folder, so no seed or lock carries over.
struct MachineCode : ::testing::Test {
    testing::TempDir temp;
    platform::DataProtection protection{temp / "key" / "user.key"};
    MachineSecretPaths paths{temp / "desktop-rollout" / "machine-seed", temp / "desktop-rollout" / "machine-token"};
};

TEST_F(MachineCode, WithNeitherFileANewSeedIsStoredAndKeepsItsCode) {
    // With nothing stored, asking for the code is what creates the seed.
    auto first = compute_machine_code(paths, protection);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->size(), machine_code_length);
    EXPECT_TRUE(first->starts_with("win-"));
    EXPECT_TRUE(std::all_of(first->begin() + 4, first->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
    auto stored = read_credential_file(paths.seed, protection);
    // Checks both layers: the read succeeded, and there was a file to read.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->size(), 64u);
    // The second call has to find the stored seed; a newly made one would give another code.
    EXPECT_EQ(compute_machine_code(paths, protection), first);
    EXPECT_FALSE(fs::exists(paths.token));
}

TEST_F(MachineCode, AStoredSeedGivesItsCodeAndATokenAloneGivesNone) {
    ASSERT_TRUE(write_credential_file(paths.seed, std::string(known_seed), protection));
    EXPECT_EQ(compute_machine_code(paths, protection), std::string(known_code));

    fs::remove(paths.seed);
    ASSERT_TRUE(write_credential_file(paths.token, std::string(40, 'm'), protection));
    // A token without its seed is an error, unlike the case with neither file. No new seed may be
    // made here, since its code would be a different machine's than the one the token was stored
    // with.
    EXPECT_EQ(compute_machine_code(paths, protection), std::unexpected(error_text));
    EXPECT_FALSE(fs::exists(paths.seed));
}

TEST_F(MachineCode, ABadSeedIsNotReplacedAndAHeldLockRefusesAtOnce) {
    // The right length but upper case, so the file can be read and only the form of the seed is
    // refused.
    ASSERT_TRUE(write_credential_file(paths.seed, std::string(64, 'F'), protection));
    const std::string before = testing::read_file(paths.seed);
    EXPECT_EQ(compute_machine_code(paths, protection), std::unexpected(error_text));
    // Compares the raw bytes on disk, so even storing the same seed again in another protected
    // form could show up.
    EXPECT_EQ(testing::read_file(paths.seed), before);

    // A valid seed is put back first, so the error that follows can only come from the held lock.
    ASSERT_TRUE(write_credential_file(paths.seed, std::string(known_seed), protection));
    auto held = lock_machine_credentials(paths.seed);
    ASSERT_TRUE(held);
    EXPECT_EQ(compute_machine_code(paths, protection), std::unexpected(error_text));
}

}  // namespace
}  // namespace qm::gray_update
