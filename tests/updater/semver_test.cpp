/*
 * Checks that version texts are parsed strictly, written back unchanged and put in the right
 * order. Two orders are under test: compare_precedence, which ignores build metadata, and the
 * comparison operators, which use it to break ties. The parsing tests call Version::parse directly
 * and look at its result or error, while the ordering tests turn literals into versions through a
 * helper that throws on a bad one. Chains are written in ascending order and compared neighbour by
 * neighbour, so a new version must be inserted at its proper place.
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace qm::updater {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Version. Inside the unnamed namespace below it would not be found.
void PrintTo(const Version& version, std::ostream* out) { *out << version.to_string(); }

namespace {

// Throws on a text that does not parse, so a mistyped literal shows up as a failed test instead of
// an access to an empty result.
Version v(std::string_view text) {
    auto parsed = Version::parse(text);
    if (!parsed) throw std::invalid_argument(parsed.error());
    return *parsed;
}

TEST(SemVer, ParsesValidTextsAndWritesThemBack) {
    struct Case {
        const char* text;
        std::uint64_t major, minor, patch;
        std::vector<std::string> pre, build;
    };
    // Identifiers are split at dots alone, so "x-y-z.--" gives the two identifiers "x-y-z" and
    // "--". The last case is 2^64 - 1, the largest number a 64-bit field can hold.
    const std::vector<Case> cases{
        {"0.3.20", 0, 3, 20, {}, {}},
        {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
        {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
        {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
        {"1.0.0-x.7.z.92", 1, 0, 0, {"x", "7", "z", "92"}, {}},
        {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
        {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
        {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
        {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, {}, {"21AF26D3----117B344092BD"}},
        {"1.0.0+001", 1, 0, 0, {}, {"001"}},  // leading zeros are allowed in build metadata
        {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Version::parse(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->major, c.major);
        EXPECT_EQ(parsed->minor, c.minor);
        EXPECT_EQ(parsed->patch, c.patch);
        EXPECT_EQ(parsed->pre_release, c.pre);
        EXPECT_EQ(parsed->build, c.build);
        // The round trip must be exact, so build metadata such as "001" has to be kept as text and
        // not as the number 1.
        EXPECT_EQ(parsed->to_string(), c.text);
    }
}

TEST(SemVer, RefusesInvalidTexts) {
    // The last text is 2^64, one more than the largest accepted number, and must be refused
    // instead of wrapping to 0. "1.2.3-01" is refused because a numeric pre-release identifier may
    // not have a leading zero, unlike build metadata.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3",
                             "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-alpha..1", "1.2.3-01", "1.2.3-alpha_1",
                             "1.2.3+build..1", "1.2.3+b+c", "1.-2.3", "1.2.x", "18446744073709551616.0.0"}) {
        SCOPED_TRACE(text);
        auto parsed = Version::parse(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_TRUE(parsed.error().starts_with("invalid version \"" + std::string(text) + "\": ")) << parsed.error();
    }
}

TEST(SemVer, PrecedenceFollowsTheSemanticVersioningChains) {
    const std::vector<std::vector<const char*>> chains{
        {"1.0.0", "2.0.0", "2.1.0", "2.1.1"},
        {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
         "1.0.0-rc.1", "1.0.0"},
        {"0.3.20", "0.3.100", "0.4.0"},
        {"0.3.19", "0.3.20-beta.1", "0.3.20", "0.3.21-beta.1", "0.3.21"},
        {"1.0.0-2", "1.0.0-10", "1.0.0-10.a", "1.0.0-a"},  // numbers by value, below words
        {"1.0.0-B", "1.0.0-a"},                             // ASCII: capitals first
        {"9.9.9", "10.0.0"},
    };
    for (const auto& chain : chains) {
        // Stops one short of the end because each step also reads the next element. Writing the
        // bound as i + 1 avoids the wrap that size() - 1 would give on an empty chain.
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
            SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
            EXPECT_EQ(compare_precedence(v(chain[i]), v(chain[i + 1])), std::strong_ordering::less);
            EXPECT_EQ(compare_precedence(v(chain[i + 1]), v(chain[i])), std::strong_ordering::greater);
            // None of these versions has build metadata, so the operator must agree with the
            // precedence just checked.
            EXPECT_LT(v(chain[i]), v(chain[i + 1]));
        }
    }
}

TEST(SemVer, AnUpdateIsOfferedOnlyForAGreaterVersion) {
    const Version running = v("0.3.20");
    struct Case {
        const char* announced;
        bool offered;
    };
    // An equal version is not greater, which keeps the running release from being offered again.
    for (const auto& c : {Case{"0.3.20", false}, Case{"0.3.21", true}, Case{"0.3.21-beta.1", true},
                          Case{"0.3.19", false}, Case{"0.3.20-beta.1", false}, Case{"0.4.0", true},
                          Case{"1.0.0", true}, Case{"0.2.99", false}}) {
        SCOPED_TRACE(c.announced);
        EXPECT_EQ(v(c.announced) > running, c.offered);
    }
}

TEST(SemVer, BuildMetadataCountsOnlyBetweenOtherwiseEqualVersions) {
    EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
    EXPECT_EQ(compare_precedence(v("1.0.0+zzz"), v("1.0.0")), std::strong_ordering::equal);
    EXPECT_NE(v("1.0.0+a"), v("1.0.0"));
    // Then: none first, numbers by value (equal values by their text), numbers below words.
    const std::vector<const char*> chain{"1.0.0", "1.0.0+2", "1.0.0+010", "1.0.0+10", "1.0.0+a", "1.0.0+a.1"};
    // Here "010" and "10" have the same value 10, so their texts decide, and "010" comes first
    // because the character 0 sorts before 1.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
        EXPECT_LT(v(chain[i]), v(chain[i + 1]));
    }
    // Build metadata never outweighs a difference in precedence.
    EXPECT_LT(v("1.0.0-rc.1+zzz"), v("1.0.0"));
    // By metadata alone zzz would come after a, but the patch numbers 0 and 1 have already settled
    // the order.
    EXPECT_LT(v("1.0.0+zzz"), v("1.0.1+a"));
    EXPECT_EQ(v("1.0.0+a") <=> v("1.0.0+a"), std::strong_ordering::equal);
}

}  // namespace
}  // namespace qm::updater
