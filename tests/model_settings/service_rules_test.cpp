// What a model service's address and key may be: the strict address test
// and the origins built on it, the save's own address test, the loopback
// rule for an empty key, and when a stored key may be reused.

#include <gtest/gtest.h>

#include "model_settings/service_rules.h"

namespace qm::model_settings {
namespace {

// Both functions get the same text, and a row passes only if service_origin gives the exact origin
// and validate_model_base_url accepts or refuses to match. The two must therefore agree on what is
// acceptable, and loosening one of them alone fails here.
TEST(StrictBaseUrl, AcceptsOnlyPlainHttpAddressesAndNamesTheirOrigin) {
    struct Case {
        std::string text;
        std::optional<std::string> origin;  // none: refused
    };
    const Case cases[] = {
        {"https://api.example.test/v1", "https://api.example.test"},
        {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434"},
        {"http://LOCALHOST:11434/v1/", "http://localhost:11434"},
        {"HTTPS://Api.Example.Test:443/v1", "https://api.example.test"},
        {"http://example.test:80", "http://example.test"},
        {"https://example.test:8443", "https://example.test:8443"},
        {"http://[::1]:8000/v1", "http://[::1]:8000"},
        {"https://example.test/a%20b", "https://example.test"},
        {"https://例子.测试/v1", "https://xn--fsqu00a.xn--0zwm56d"},
        {"https://example.test", "https://example.test"},
        {"https://example.test/v1?", std::nullopt},
        {"https://example.test/v1?x=1", std::nullopt},
        {"https://example.test/v1#top", std::nullopt},
        {"https://example.test/v1#", std::nullopt},
        {"https://user@example.test/v1", std::nullopt},
        {"https://user:pw@example.test/v1", std::nullopt},
        {"https://example.test:/v1", std::nullopt},
        {"https://example.test:", std::nullopt},
        {"https://exa%6dple.test/v1", std::nullopt},
        {"https://example.test/a%2", std::nullopt},
        {"https://example.test/a%zz", std::nullopt},
        {"https:///v1", std::nullopt},
        {"https://", std::nullopt},
        {"example.test/v1", std::nullopt},
        {"https:example.test/v1", std::nullopt},
        {"ftp://example.test/v1", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"javascript://example.test/%0aalert(1)", std::nullopt},
        {"https://example.test/a b", std::nullopt},
        {" https://example.test/v1", std::nullopt},
        {"https://example.test/v1\t", std::nullopt},
        {"https://example.test/\u00a0", std::nullopt},
        {"https://example.test/\u3000", std::nullopt},
        {"https://example.test/\u0085", std::nullopt},
        {"https://example.test/\u0090", std::nullopt},
        {"https://example.test/\x7f", std::nullopt},
        {"https://example.test/a\\b", std::nullopt},
        {"https://example.test:65536/v1", std::nullopt},
        {"http://example .test/v1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(service_origin(c.text), c.origin);
        EXPECT_EQ(validate_model_base_url(c.text).has_value(), c.origin.has_value());
    }
}

// This test is looser than the strict one: a space in the path and a colon with no port after it
// pass here and are refused there. An address good enough to save is thus not always one that
// service_origin can name.
TEST(SavedBaseUrl, ParsesThenChecksSchemeHostAndAccount) {
    // The whole message is compared, so a change to the wording in the rules has to be made here
    // too.
    const std::string incomplete = "请填写完整的模型服务地址。";
    const std::string form = "模型地址应使用 http 或 https，并且不包含账号、密码或查询参数。";
    struct Case {
        std::string text;
        std::optional<std::string> refusal;
    };
    // Which message appears tells which stage refused. Text that does not parse is "incomplete",
    // and that covers port 99999, which is above 65535. Text that parses but has the wrong scheme,
    // an account, a query or a fragment gets the second message, so ftp and mailto addresses land
    // there. A password without a user name counts as an account.
    const Case cases[] = {
        {"https://api.example.test/v1", std::nullopt},
        {"http://example.test/a b", std::nullopt},  // the save's test is the parser's
        {"https://example.test:/v1", std::nullopt},
        {"not a url", incomplete},
        {"https://", incomplete},
        {"http://exa mple.test", incomplete},
        {"https://example.test:99999", incomplete},
        {"", incomplete},
        {"ftp://example.test/v1", form},
        {"mailto:models@example.test", form},
        {"https://user@example.test/v1", form},
        {"https://:pw@example.test/v1", form},
        {"https://example.test/v1?", form},
        {"https://example.test/v1?key=1", form},
        {"https://example.test/v1#", form},
        {"file:///models", form},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto checked = check_saved_base_url(c.text);
        if (c.refusal) {
            // An expected equals an unexpected only when it holds an error with the same text, so
            // an address accepted by mistake fails here as well.
            EXPECT_EQ(checked, std::unexpected(*c.refusal));
        } else {
            EXPECT_TRUE(checked.has_value());
        }
    }
}

TEST(LoopbackService, OnlyTheTwoLoopbackNamesWithACanonicalPort) {
    struct Case {
        std::string text;
        bool loopback;
    };
    // Scheme and host may be in any case, and the port may be absent or a canonical number from 1
    // to 65535. Everything that could make the text read in two ways is refused, even %31, which
    // is a well-formed escape.
    const Case cases[] = {
        {"http://localhost:11434/v1", true},
        {"http://LOCALHOST:11434/v1", true},
        {"HTTP://LocalHost:11434/v1", true},
        {"https://127.0.0.1/v1", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:65535/v1", true},
        {"http://127.0.0.1:1", true},
        {"http://[::1]:11434/v1", false},
        {"http://127.0.0.2:11434/v1", false},
        {"http://127.1:11434/v1", false},
        {"http://localhost.:11434/v1", false},
        {"http://localhost.example.test/v1", false},
        {"http://localhost:080/v1", false},
        {"http://localhost:0/v1", false},
        {"http://localhost:65536/v1", false},
        {"http://localhost:/v1", false},
        {"http://localhost:+80/v1", false},
        {"http://localhost:8080:1/v1", false},
        {"http://user@localhost/v1", false},
        {"http://localhost/v1?x", false},
        {"http://localhost/v1#x", false},
        {"http://localhost/v%31", false},
        {"http://localhost/a\\b", false},
        {"http://localhost/a b", false},
        {"http://localhost/\u3000", false},
        {"http://localhost/\x7f", false},
        {"http://localhost/\t", false},
        {"ftp://localhost/v1", false},
        {"localhost:11434", false},
        {"https://api.example.test/v1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_loopback_service(c.text), c.loopback);
    }
}

// The text must be what printing the number would give: no sign, space or leading zero, and a
// value from 1 to 65535. The last refused entry ends in the letter O, not a zero.
TEST(CanonicalPort, WrittenExactlyAsTheNumberPrints) {
    for (std::string_view port : {"1", "80", "8080", "65535"}) EXPECT_TRUE(is_canonical_port(port)) << port;
    for (std::string_view port : {"", "0", "00", "080", "65536", "99999", "100000", "+80", "-1", " 80", "80 ", "8O"})
        EXPECT_FALSE(is_canonical_port(port)) << port;
}

// The rows fix the order of the decision. Clearing comes first and drops both the typed and the
// stored key; next a typed key that is not blank wins, and then the stored one is taken. Only
// after that is a blank result checked against the address, and it is refused unless the address
// is loopback.
TEST(ServiceKey, TypedStoredClearedOrEmptyOnlyOnLoopback) {
    const std::string key_required = "请填写 API Key。只有本机回环地址（localhost 或 127.0.0.1）允许留空。";
    const Profile stored{"a", "https://api.example.test/v1", "m", "sk-stored", std::nullopt};
    // The blank key is handed back as stored, three spaces and all, when the address is loopback.
    // The address used in that row has another origin than this profile's, so check_service_key
    // does not compare origins; that is the work of stored_key_allowed.
    const Profile blank_stored{"b", "http://127.0.0.1/v1", "m", "   ", std::nullopt};
    struct Case {
        const char* name;
        std::string base;
        std::string api_key;
        bool clear;
        // Null when there is no stored profile to reuse. The rows point at the two locals above,
        // which must outlive the table.
        const Profile* stored;
        std::expected<std::string, std::string> key;
    };
    const std::string remote = "https://api.example.test/v1";
    const std::string local = "http://localhost:11434/v1";
    const Case cases[] = {
        {"typed", remote, "sk-new", false, &stored, "sk-new"},
        {"typed is sent as typed", remote, " sk-new ", false, nullptr, " sk-new "},
        {"blank reuses the stored key", remote, "   ", false, &stored, "sk-stored"},
        {"empty reuses the stored key", remote, "", false, &stored, "sk-stored"},
        {"blank without a stored one", remote, "", false, nullptr, std::unexpected(key_required)},
        {"cleared, even with a typed key", remote, "sk-new", true, &stored, std::unexpected(key_required)},
        {"cleared on loopback", local, "sk-new", true, &stored, ""},
        {"empty on loopback", local, "", false, nullptr, ""},
        {"spaces on loopback", local, "  ", false, nullptr, ""},
        {"a blank stored key on loopback", local, "", false, &blank_stored, "   "},
        {"a blank stored key elsewhere", remote, "", false, &blank_stored, std::unexpected(key_required)},
        {"empty on the IPv6 loopback", "http://[::1]:11434/v1", "", false, nullptr, std::unexpected(key_required)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_service_key(c.base, c.api_key, c.clear, c.stored), c.key);
    }
}

// Both the id and the strict origin must match. The id is compared exactly, so "A" does not find
// "a", and a new path at the same origin keeps the key.
TEST(StoredKeyAllowed, TheSameIdAtTheSameOriginOnly) {
    // Two profiles share the id "a" on purpose: the search must go on past the first when its
    // origin differs. The cases below hold pointers into this vector, so it must not grow after
    // they are made.
    const std::vector<Profile> stored = {
        {"a", "https://api.example.test/v1", "m1", "sk-a", std::nullopt},
        {"b", "http://127.0.0.1:11434/v1", "m2", "", std::nullopt},
        {"a", "https://other.test/v1", "m3", "sk-dup", std::nullopt},
        {"c", "https://user@broken.test/v1", "m4", "sk-c", std::nullopt},
    };
    struct Case {
        std::string id;
        std::string base;
        const Profile* found;
    };
    // A change of scheme, host or port each breaks the match, and localhost is not taken for
    // 127.0.0.1. An address without a strict origin never matches, whether it is the asked one
    // (with "?x") or the stored one ("c", with an account). Profile "b" is found although its key
    // is empty.
    const Case cases[] = {
        {"a", "https://api.example.test/v2", &stored[0]},
        {"a", "https://API.example.test:443", &stored[0]},
        {"a", "https://other.test/", &stored[2]},
        {"a", "http://api.example.test/v1", nullptr},
        {"a", "https://api.example.test:8443/v1", nullptr},
        {"a", "https://evil.test/v1", nullptr},
        {"A", "https://api.example.test/v1", nullptr},
        {"b", "http://127.0.0.1:11434/v1", &stored[1]},
        {"b", "http://localhost:11434/v1", nullptr},
        {"b", "http://127.0.0.1:1234/v1", nullptr},
        {"a", "https://api.example.test/v1?x", nullptr},
        {"c", "https://broken.test/v1", nullptr},
        {"z", "https://api.example.test/v1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.base);
        // Pointers are compared, so the result must be the very element of the vector, and the
        // right one of the two named "a".
        EXPECT_EQ(stored_key_allowed(c.id, c.base, stored), c.found);
    }
    // The lookup by id alone ignores the address: "c" is found here though the origin rule above
    // turns it away.
    EXPECT_TRUE(find_profile_by_id(stored, "c"));
    EXPECT_FALSE(find_profile_by_id(stored, "C"));
}

}  // namespace
}  // namespace qm::model_settings
