/*
 * Pins the values the program is configured with: its identity, the security policy of its pages,
 * and where and with which key it looks for updates. The tests build a configuration for an
 * identifier, or read the constants directly, and compare with literals written out here, so a
 * deliberate change of such a value has to be made in both places. Two small helpers take the
 * policy and the key file apart. The tests share no state and can run in any order.
 */
#include "main/configuration.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qm::main {
namespace {

// Returns a marker text on bad input instead of throwing; the checks on line count and key length
// then fail and show it.
std::string decode_base64(std::string_view text) {
    std::string bytes(text.size(), '\0');
    size_t length = 0;
    // The text's own length is room enough, as base64 turns 4 characters into at most 3 bytes. No
    // characters are ignored and no end pointer is given, so a stray line feed or trailing text
    // makes the decoding fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return "<not base64>";
    bytes.resize(length);
    return bytes;
}

// Keeps empty parts and returns at least one: "a\nb\n" split at the line feed gives "a", "b" and
// "". The separator must not be empty, or the loop would never advance.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        // Has to come before the prefix is removed, since npos plus the separator's length would
        // wrap around.
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + separator.size());
    }
}

TEST(Configuration, BothBuildsShareTheIdentityButTheirIdentifier) {
    for (const auto identifier : {public_identifier, dev_identifier}) {
        SCOPED_TRACE(identifier);
        const auto config = build_context_config(identifier);
        EXPECT_EQ(config.identifier, identifier);
        EXPECT_EQ(config.product_name, "Quillmar");
        EXPECT_EQ(config.main_binary_name, "quillmar");
        EXPECT_EQ(config.version, "0.3.20");
        // The same folder for both identifiers: the dev build does not get one under its own name.
        EXPECT_EQ(config.app_folder, "com.pelda.quillmar/desktop-home");
        EXPECT_EQ(config.asset_scope_allow,
                  (std::vector<std::string>{"$CONFIG/com.pelda.quillmar/desktop-home",
                                            "$DATA/com.pelda.quillmar/desktop-home",
                                            "$LOCALDATA/com.pelda.quillmar/desktop-home"}));
        EXPECT_EQ(config.package.name, "Quillmar");
        EXPECT_EQ(config.package.version_text, "0.3.20");
        EXPECT_EQ((std::tuple{config.package.major, config.package.minor, config.package.patch}),
                  (std::tuple{0u, 3u, 20u}));
        EXPECT_EQ(config.package.authors, "");
        EXPECT_EQ(config.package.description, "Quillmar standalone desktop development channel");
        EXPECT_EQ(config.package.package_name, "quillmar-desktop-dev");
    }
    // Spelled out because the loop above only compares the constants with what was built from
    // them.
    EXPECT_EQ(public_identifier, "com.pelda.quillmar");
    EXPECT_EQ(dev_identifier, "com.pelda.quillmar.dev");
}

TEST(Configuration, OnlyTheExactPublicIdentifierIsPublic) {
    struct Case {
        std::string_view identifier;
        bool is_public;
    };
    // Near misses by suffix, case, a missing letter, a trailing space and nothing at all: a prefix
    // match or a case-blind comparison would let one of them through.
    for (const auto& c : {Case{"com.pelda.quillmar", true}, Case{"com.pelda.quillmar.dev", false},
                          Case{"com.pelda.Quillmar", false}, Case{"com.pelda.quillma", false},
                          Case{"com.pelda.quillmar ", false}, Case{"", false}}) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(is_public_identifier(c.identifier), c.is_public);
        // Also shows that building a configuration passes any of these identifiers on unchanged,
        // even one that is neither build's.
        EXPECT_EQ(is_public_identifier(build_context_config(c.identifier).identifier), c.is_public);
    }
}

TEST(Configuration, SecurityPolicyHasItsTenDirectives) {
    const auto config = build_context_config(public_identifier);
    // The length notices edits that the list of names below cannot see, such as a source added to
    // a directive.
    EXPECT_EQ(config.security_policy.size(), 313u);
    std::vector<std::string> names;
    for (const auto& directive : split(config.security_policy, "; ")) names.push_back(split(directive, " ")[0]);
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "font-src",
                                               "connect-src", "frame-src", "object-src", "base-uri", "form-action"}));
    // Index 5 is the sixth directive, connect-src. The home may listen on any port, hence the
    // wildcard on both loopback names.
    EXPECT_EQ(split(config.security_policy, "; ")[5],
              "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:* https:");
}

// The bundle and page tests serve pages under a copy of the policy; it must
// stay the one the program carries.
TEST(Configuration, ThePolicyCopyOfThePageTestsIsTheConfiguredOne) {
    std::ifstream in(QM_SOURCE_DIR "/tests/bundle/fixture/security-policy.txt", std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream copy;
    copy << in.rdbuf();
    // Byte for byte, so even a line feed at the end of the copy would fail.
    EXPECT_EQ(copy.str(), build_context_config(public_identifier).security_policy);
}

TEST(Configuration, UpdaterSettingsKeepTheirKeyOrder) {
    const auto plugins = build_context_config(public_identifier).plugins;
    // Compares the dumped text because it shows the order of the keys and of the endpoints, the
    // bucket first.
    EXPECT_EQ(plugins.dump(), std::string(R"({"updater":{"endpoints":[")") + std::string(update_bucket_endpoint) +
                                  R"(",")" + std::string(update_release_endpoint) + R"("],"pubkey":")" +
                                  std::string(updater_pubkey) + R"(","requireSignedVersion":true}})");

    // Both endpoints name the latest manifest directly over https, without template variables.
    const std::string bucket(update_bucket_endpoint), release(update_release_endpoint);
    EXPECT_TRUE(bucket.starts_with("https://"));
    EXPECT_EQ(bucket.substr(bucket.find('/', 8)), "/quillmar/desktop/latest.json");
    EXPECT_TRUE(release.starts_with("https://github.com/"));
    EXPECT_TRUE(release.ends_with("/Quillmar/releases/latest/download/latest.json"));
    for (const auto& url : {bucket, release}) EXPECT_EQ(url.find('{'), std::string::npos) << url;

    // The release pages belong to the same repository as the release endpoint.
    const std::string repository = release.substr(0, release.find("/releases/"));
    // The expected pages are derived from the release endpoint, so moving one of them to another
    // repository without the others fails here.
    EXPECT_EQ(latest_release_page_url, repository + "/releases/latest");
    EXPECT_EQ(releases_page_url, repository + "/releases");
}

TEST(Configuration, PubkeyIsAMinisignPublicKeyFile) {
    // sodium_init gives 0 the first time and 1 when already initialised; only a negative result is
    // a failure.
    ASSERT_GE(sodium_init(), 0);
    // The whole file is encoded once more: 55 characters of comment and 56 of key, each with a
    // line feed, are 113 bytes, which base64 pads to 152 characters.
    EXPECT_EQ(updater_pubkey.size(), 152u);
    const auto file = decode_base64(updater_pubkey);
    const auto lines = split(file, "\n");
    ASSERT_EQ(lines.size(), 3u) << file;  // two lines, each ended by a line feed
    EXPECT_EQ(lines[2], "");
    constexpr std::string_view comment = "untrusted comment: minisign public key ";
    ASSERT_TRUE(lines[0].starts_with(comment)) << lines[0];
    const std::string key_id_hex = lines[0].substr(comment.size());
    ASSERT_EQ(key_id_hex.size(), 16u);

    // The key line: "Ed", the 8-byte key id (little-endian), the 32-byte Ed25519 key.
    const auto key = decode_base64(lines[1]);
    // 2 + 8 + 32 bytes; the indexes used below rely on it.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    std::ostringstream id;
    // Walks the id from its last byte, index 9, back to index 2, because the comment writes it as
    // a number with the highest byte first. Each half byte is printed by itself, which keeps
    // leading zeros: 0x0A comes out as "0A".
    for (int i = 9; i >= 2; --i) id << std::uppercase << std::hex << (static_cast<unsigned char>(key[i]) >> 4)
                                    << (static_cast<unsigned char>(key[i]) & 0xf);
    EXPECT_EQ(id.str(), key_id_hex);
}

}  // namespace
}  // namespace qm::main
