// The rules a gray offer must pass before anything looks at it: its version,
// its one platform entry, its installer address; the status header of a
// check; token text; the enrollment input.

#include <string>

#include <gtest/gtest.h>

#include "gray_update/enrollment.h"
#include "gray_update/machine/token_text.h"
#include "gray_update/rollout_client.h"
#include "records/json_reader.h"

namespace qm::gray_update {
namespace {

using records::RolloutStatus;

// Sixteen characters is the shortest token an installer address may carry, so the addresses built
// with it sit right on the lower bound.
const std::string token16(16, 'k');
const std::string base = "https://quillmar.pelda.example/api/desktop-rollout/download/";

// For "1.2.3" and the default token this gives the base, sixteen k's and
// "/Quillmar_1.2.3_windows-x64.exe". The version goes in as it stands, so a malformed one ends up
// in the file name too.
std::string installer(const std::string& version, const std::string& token = token16) {
    return base + token + "/Quillmar_" + version + "_windows-x64.exe";
}

// A valid offer for the version, then changed by the case.
std::string offer(const std::string& version, const std::string& entry_extra = "", const std::string& top_extra = "") {
    // The JSON is joined as plain text without escaping. `entry_extra` lands inside the platform
    // entry and `top_extra` after the platforms object, so each must bring its own leading comma,
    // as in `,"url":null`. The version is written both as the member and in the file name, so a
    // case that varies it creates no mismatch between the two.
    return R"({"version":")" + version + R"(","platforms":{"windows-x86_64-nsis":{"url":")" + installer(version) +
           R"(","signature":"c2ln")" + entry_extra + "}}" + top_extra + "}";
}

TEST(GrayRelease, VersionsPlatformsAndStrayMembers) {
    struct Case {
        std::string json;
        bool valid;
    };
    // A version is three plain decimal numbers without sign, suffix, blank or leading zero, though
    // a lone 0 is fine. Each number must fit 64 unsigned bits: 18446744073709551615 is the largest
    // that does, and one more is refused. Unknown top-level members such as "notes" are ignored,
    // but a top-level "url" or "signature" spoils the offer even when it is null or empty.
    const Case cases[] = {
        {offer("1.2.3"), true},
        {offer("0.0.0"), true},
        {offer("18446744073709551615.0.1"), true},
        {offer("1.2.3", "", R"(,"notes":"anything","platforms2":{})"), true},
        {offer("1.2"), false},
        {offer("1.2.3.4"), false},
        {offer("01.2.3"), false},
        {offer("1.02.3"), false},
        {offer("1..3"), false},
        {offer("+1.2.3"), false},
        {offer("1.2.3-beta"), false},
        {offer(" 1.2.3"), false},
        {offer("18446744073709551616.0.1"), false},
        {R"({"version":1,"platforms":{}})", false},
        {R"({"platforms":{"windows-x86_64-nsis":{"url":")" + installer("1.2.3") + R"(","signature":"s"}}})", false},
        // Two entries, even when one is ours; one entry under another name; none.
        {R"({"version":"1.2.3","platforms":{"windows-x86_64-nsis":{"url":")" + installer("1.2.3") +
             R"(","signature":"s"},"linux-x86_64":{}}})",
         false},
        {R"({"version":"1.2.3","platforms":{"windows-x86_64-msi":{"url":")" + installer("1.2.3") + R"(","signature":"s"}}})",
         false},
        {R"({"version":"1.2.3","platforms":{}})", false},
        {R"({"version":"1.2.3","platforms":[]})", false},
        // The entry's signature must be a non-empty text; its URL an installer address for this version.
        {R"({"version":"1.2.3","platforms":{"windows-x86_64-nsis":{"url":")" + installer("1.2.3") + R"(","signature":""}}})",
         false},
        {R"({"version":"1.2.3","platforms":{"windows-x86_64-nsis":{"url":")" + installer("1.2.3") + R"("}}})", false},
        {R"({"version":"1.2.3","platforms":{"windows-x86_64-nsis":{"url":")" + installer("1.2.4") + R"(","signature":"s"}}})",
         false},
        {R"({"version":"1.2.3","platforms":{"windows-x86_64-nsis":{"url":"not a url","signature":"s"}}})", false},
        // Top-level url or signature, whatever their value.
        {offer("1.2.3", "", R"(,"url":null)"), false},
        {offer("1.2.3", "", R"(,"signature":"")"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Every case has to be well-formed JSON, so that a refusal comes from the release rules
        // and not from the reader.
        auto value = records::read_document(c.json);
        ASSERT_TRUE(value) << value.error();
        const auto verdict = validate_gray_release(*value);
        EXPECT_EQ(verdict.has_value(), c.valid);
        if (!verdict) {
            // One text stands for every reason, so a caller cannot tell a bad version from a bad
            // address by the error.
            EXPECT_EQ(verdict.error(), rollout_failed_text);
        }
    }
}

TEST(GrayRelease, InstallerAddresses) {
    struct Case {
        std::string url;
        bool accepted;
    };
    // Scheme and host are compared after parsing, so a written-out :443 or an upper-case host
    // still matches, while the path stays case-sensitive and "/API/" fails. A token has 16 to 256
    // characters: "a-b_c" plus eleven nines makes 16 and passes, and fifteen a's plus a dot is
    // also 16, so there only the dot is at fault. User info, a query and a fragment are refused,
    // even a bare "?" or "#" with nothing behind it.
    const Case cases[] = {
        {installer("1.2.3"), true},
        {"https://quillmar.pelda.example:443/api/desktop-rollout/download/" + token16 + "/Quillmar_1.2.3_windows-x64.exe", true},
        {"https://QUILLMAR.pelda.example/api/desktop-rollout/download/" + token16 + "/Quillmar_1.2.3_windows-x64.exe", true},
        {installer("1.2.3", std::string(256, 'a')), true},
        {installer("1.2.3", "a-b_c" + std::string(11, '9')), true},
        {"https://quillmar.pelda.example:8443/api/desktop-rollout/download/" + token16 + "/Quillmar_1.2.3_windows-x64.exe", false},
        {"http://quillmar.pelda.example/api/desktop-rollout/download/" + token16 + "/Quillmar_1.2.3_windows-x64.exe", false},
        {"https://user@quillmar.pelda.example/api/desktop-rollout/download/" + token16 + "/Quillmar_1.2.3_windows-x64.exe", false},
        {"https://:pw@quillmar.pelda.example/api/desktop-rollout/download/" + token16 + "/Quillmar_1.2.3_windows-x64.exe", false},
        {installer("1.2.3") + "?", false},
        {installer("1.2.3") + "?a=b", false},
        {installer("1.2.3") + "#", false},
        {installer("1.2.3") + "/", false},
        {"https://quillmar.pelda.example/API/desktop-rollout/download/" + token16 + "/Quillmar_1.2.3_windows-x64.exe", false},
        {"https://evil.example/api/desktop-rollout/download/" + token16 + "/Quillmar_1.2.3_windows-x64.exe", false},
        {"https://quillmar.pelda.example.evil/api/desktop-rollout/download/" + token16 + "/Quillmar_1.2.3_windows-x64.exe", false},
        {installer("1.2.3", std::string(15, 'a')), false},
        {installer("1.2.3", std::string(257, 'a')), false},
        {installer("1.2.3", std::string(15, 'a') + "."), false},
        {installer("1.2.4"), false},
        {base + token16 + "/quillmar_1.2.3_windows-x64.exe", false},
        {base + token16 + "/Quillmar_1.2.3_windows-x64.msi", false},
        {base + token16 + "/extra/Quillmar_1.2.3_windows-x64.exe", false},
        {"https://quillmar.pelda.example/api/desktop-rollout/download/Quillmar_1.2.3_windows-x64.exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = net::Url::parse(c.url);
        // The refused addresses must parse as well; otherwise the case would test the parser and
        // not the installer check.
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(check_gray_installer_url(*url, "1.2.3", gray_installer_suffix), c.accepted);
    }
}

TEST(GrayRelease, TheDownloadRequestChecksTheAddressAgainForItsVersion) {
    auto client = build_rollout_client({});
    ASSERT_TRUE(client);
    const RolloutAccess access{std::string(40, 'e'), *client};
    auto url = net::Url::parse(installer("1.2.3"));
    ASSERT_TRUE(url);
    auto request = gray_download_request(access, "1.2.3", *url);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->url, installer("1.2.3"));
    EXPECT_EQ(request->headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + access.token}}));
    // 900,000 milliseconds are 15 minutes for the whole download.
    EXPECT_EQ(request->total_timeout, std::chrono::milliseconds(900'000));
    // The same address asked for as 1.2.4 is refused because its file name says 1.2.3. The error
    // is the download's own text, not the one an invalid offer gives.
    EXPECT_EQ(gray_download_request(access, "1.2.4", *url), std::unexpected(std::string(gray_download_failed_text)));
}

TEST(RolloutStatusHeader, OnceExactlyAndCaseSensitive) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        RolloutStatus status;
    };
    // Header names match in any case, so two spellings of the name count as two headers and the
    // status is dropped, even when both carry the same word. The value must match to the letter.
    // Whatever is not understood falls back to no_update, and that includes enrollment_invalid:
    // the check takes that status from a 401, not from this header.
    const Case cases[] = {
        {{{"x-quillmar-rollout-status", "awaiting_assignment"}}, RolloutStatus::awaiting_assignment},
        {{{"x-quillmar-rollout-status", "paused"}}, RolloutStatus::paused},
        {{{"X-Quillmar-Rollout-Status", "up_to_date"}}, RolloutStatus::up_to_date},
        {{{"x-quillmar-rollout-status", "unavailable"}, {"x-other", "paused"}}, RolloutStatus::unavailable},
        {{{"x-quillmar-rollout-status", "Paused"}}, RolloutStatus::no_update},
        {{{"x-quillmar-rollout-status", "paused"}, {"x-quillmar-rollout-status", "paused"}}, RolloutStatus::no_update},
        {{{"X-QUILLMAR-ROLLOUT-STATUS", "paused"}, {"x-quillmar-rollout-status", "up_to_date"}}, RolloutStatus::no_update},
        {{}, RolloutStatus::no_update},
        {{{"x-quillmar-rollout-status", "no_update"}}, RolloutStatus::no_update},
        {{{"x-quillmar-rollout-status", "enrollment_invalid"}}, RolloutStatus::no_update},
        {{{"x-quillmar-rollout-status", "paused\x01"}}, RolloutStatus::no_update},
        {{{"x-quillmar-rollout-status", "pa\xc3\xbc" "sed"}}, RolloutStatus::no_update},
    };
    for (const auto& c : cases) {
        net::HttpHeaders headers;
        for (const auto& [name, value] : c.headers) headers.add(name, value);
        EXPECT_EQ(read_rollout_status_header(headers), c.status) << ::testing::PrintToString(c.headers);
    }
}

TEST(TokenText, BoundsAndCharacters) {
    // The caller passes both bounds and both are inclusive: 32 and 256 characters pass, 31 and 257
    // fail.
    EXPECT_TRUE(is_token_text(std::string(32, 'a'), 32, 256));
    EXPECT_TRUE(is_token_text(std::string(256, '_'), 32, 256));
    // Eight characters four times over make exactly 32, with both ends of each allowed range and
    // the two allowed signs.
    EXPECT_TRUE(is_token_text("azAZ09-_azAZ09-_azAZ09-_azAZ09-_", 32, 256));
    EXPECT_FALSE(is_token_text(std::string(31, 'a'), 32, 256));
    EXPECT_FALSE(is_token_text(std::string(257, 'a'), 32, 256));
    // Each bad character follows 31 good ones, so the length is a valid 32 and only the character
    // can cause the refusal. The last one, 0x80, is negative where char is signed; printing it as
    // a number keeps the message readable.
    for (char c : std::string(" .+/=~\n\t\x7f\x80")) {
        EXPECT_FALSE(is_token_text(std::string(31, 'a') + c, 32, 256)) << int(c);
    }
    EXPECT_TRUE(is_token_text(std::string(16, 'a'), 16, 256));
    EXPECT_FALSE(is_token_text(std::string(15, 'a'), 16, 256));
}

TEST(EnrollmentInput, CodeAndNameRules) {
    // A code is exactly 20 ASCII letters or digits, in either case.
    EXPECT_TRUE(is_enrollment_code("ABCDEFGHIJ0123456789"));
    EXPECT_TRUE(is_enrollment_code("abcdefghij0123456789"));
    // These have 19 and 21 characters, then 20 with a hyphen, 20 with a trailing blank, and none.
    // The "Ä" takes two bytes in UTF-8, so that text is 20 bytes long and a check of the length
    // alone would let it through.
    for (const char* bad : {"ABCDEFGHIJ012345678", "ABCDEFGHIJ01234567890", "ABCDEFGHI-0123456789",
                            "ABCDEFGHIJ012345678 ", "ÄBCDEFGHIJ012345678", ""}) {
        EXPECT_FALSE(is_enrollment_code(bad)) << bad;
    }
    // The limit of 64 counts characters, not bytes: each of these takes three bytes in UTF-8, so
    // the longest name here is 192 bytes, and one more character makes it too long.
    std::string sixty_four_han;
    for (int i = 0; i < 64; ++i) sixty_four_han += "机";
    EXPECT_EQ(sixty_four_han.size(), 192u);
    EXPECT_TRUE(is_device_name(sixty_four_han));
    EXPECT_TRUE(is_device_name("x"));
    EXPECT_TRUE(is_device_name("Office PC 3"));
    EXPECT_FALSE(is_device_name(sixty_four_han + "机"));
    EXPECT_FALSE(is_device_name(""));
    EXPECT_FALSE(is_device_name("a\tb"));
    EXPECT_FALSE(is_device_name("a\nb"));
    EXPECT_FALSE(is_device_name("a\x7f"));
    EXPECT_FALSE(is_device_name("a\xc2\x85"));  // U+0085, a C1 control
    // The byte 0xFF never occurs in UTF-8, so this name is refused as malformed text.
    EXPECT_FALSE(is_device_name("a\xff"));
}

}  // namespace
}  // namespace qm::gray_update
