// The gray installer download: the token that found the offer, the status and
// size rules before the body, progress for every chunk, and the signature
// test with the release key.

#include <gtest/gtest.h>

#include "gray_update/gray_download.h"
#include "records/value.h"
#include "rollout_fixture.h"
#include "updater/minisign_tool.h"

namespace qm::gray_update {
namespace {

using testing::api;
using testing::json;
using testing::route;

const std::string token(40, 'G');
const std::string url_token(20, 'u');
// The path carries a token of its own, apart from the one sent in the Authorization header. The
// routes and the offer share this constant, so they cannot drift apart.
const std::string installer_path = api + "/download/" + url_token + "/Quillmar_0.3.21_windows-x64.exe";

struct GrayDownload : ::testing::Test {
    qm::testing::TempDir temp;
    testing::RolloutStandIn service{temp};
    qm::testing::MinisignKey key = qm::testing::make_minisign_key(temp.path(), "release");
    std::filesystem::path installer = temp / "Quillmar_0.3.21_windows-x64.exe";
    // The 300,002 bytes are more than one piece of 65,536, so the download arrives in several
    // steps.
    std::string payload = "MZ" + std::string(300'000, 'p');

    // Runs after the members are built, so the installer exists before a test signs it or has it
    // served.
    GrayDownload() { qm::testing::write_file(installer, payload); }

    // The update object for an offer signed over `signed_file`.
    updater::Update offer(const std::filesystem::path& signed_file) const {
        updater::UpdaterSettings settings;
        settings.endpoints = {"https://releases.pelda.example/latest.json"};
        settings.pubkey = key.public_base64();
        settings.require_signed_version = true;
        settings.target = "windows-x86_64-nsis";
        settings.current_version = "0.3.20";
        auto updater = updater::Updater::build(settings);
        EXPECT_TRUE(updater);
        // The signature covers the bytes of `signed_file`, while its trusted comment names the
        // installer and version 0.3.21 in either case. An offer signed over another file is thus
        // correct in everything but the bytes, and only the test of the downloaded body can refuse
        // it.
        const std::string signature = qm::testing::to_base64(qm::testing::minisign_sign(
            key, signed_file, "timestamp:1700000000\tfile:Quillmar_0.3.21_windows-x64.exe\tversion:0.3.21", false));
        records::Value platform = records::Value::object();
        platform.set("url", "https://quillmar.pelda.example" + installer_path).set("signature", signature);
        records::Value manifest = records::Value::object();
        manifest.set("version", "0.3.21").set("platforms", records::Value::object().set("windows-x86_64-nsis", platform));
        auto found = updater->update_from_manifest(manifest);
        EXPECT_TRUE(found && *found);
        // The first step opens the result and the second the optional update inside it; version
        // 0.3.21 is newer than 0.3.20, so an update is expected.
        return **found;
    }

    RolloutAccess access() const { return RolloutAccess{token, *build_rollout_client(service.transport())}; }
};

TEST_F(GrayDownload, ASignedInstallerArrivesWithProgressForEveryChunk) {
    // With pieces of 65,536 bytes the 300,002 bytes go out as four full pieces and a rest of
    // 37,858.
    service.script({route("GET", installer_path, {{"status", 200}, {"file", installer.string()}, {"piece_bytes", 65536}})});
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> ticks;
    bool complete = false;
    auto bytes = download_gray_installer(
        access(), offer(installer),
        [&](std::uint64_t received, std::optional<std::uint64_t> total) {
            // The completion callback must come after the last progress call, so progress reported
            // later fails here.
            EXPECT_FALSE(complete);
            ticks.emplace_back(received, total);
        },
        [&] { complete = true; });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, payload);
    EXPECT_TRUE(complete);
    // Only a lower bound, since how the received bytes are grouped depends on the transport.
    ASSERT_GE(ticks.size(), 3u);
    // The first call comes before any data, with zero received and the declared total, so a
    // progress window can show the size at once.
    EXPECT_EQ(ticks.front(), std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>(payload.size())));
    EXPECT_EQ(ticks.back().first, payload.size());
    EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end()));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(qm::testing::request_header(requests[0], "Authorization"), "Bearer " + token);
}

TEST_F(GrayDownload, WithoutADeclaredLengthThereIsNoTotal) {
    service.script({route("GET", installer_path, {{"status", 200}, {"file", installer.string()}, {"chunked", true}})});
    // Starts with a value, so it ends up empty only if the callback really ran and reported no
    // total.
    std::optional<std::uint64_t> last_total = 1;
    auto bytes = download_gray_installer(
        access(), offer(installer), [&](std::uint64_t, std::optional<std::uint64_t> total) { last_total = total; }, [] {});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(last_total, std::nullopt);
}

TEST_F(GrayDownload, EveryFailureHasItsSentenceAndAnswersRefusedBeforeTheBodyReadNothing) {
    const std::filesystem::path other = temp / "other.exe";
    qm::testing::write_file(other, "MZ other bytes");
    // `signed_over_other` does two jobs: it picks the file the offer is signed over, and it tells
    // that the whole body arrives, which is the only case where the completion callback runs.
    struct Case {
        const char* what;
        json answer;
        bool signed_over_other;
        std::string_view text;
        bool body_read;
    };
    // A missing file, a redirect and a declared length over the cap are refused from the status
    // and headers alone. The oversized case sends just 10 bytes, so it is the declared length that
    // counts. The cut body ends after 1,000 of 300,002 bytes, when progress has already been
    // reported.
    const Case cases[] = {
        {"a signature over other bytes", {{"status", 200}, {"file", installer.string()}}, true, gray_signature_failed_text, true},
        {"404", {{"status", 404}, {"body", "missing"}}, false, gray_download_failed_text, false},
        {"302", {{"status", 302}, {"headers", {{"Location", "https://quillmar.pelda.example/x"}}}}, false,
         gray_download_failed_text, false},
        {"a declared length one byte over 512 MiB",
         {{"status", 200}, {"fill", {{"byte", "x"}, {"count", 10}}}, {"content_length", installer_body_cap + 1}}, false,
         gray_download_failed_text, false},
        {"a body cut short", {{"status", 200}, {"file", installer.string()}, {"close_after_bytes", 1000}}, false,
         gray_download_failed_text, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.script({route("GET", installer_path, c.answer)});
        int ticks = 0;
        bool complete = false;
        const auto bytes = download_gray_installer(
            access(), offer(c.signed_over_other ? other : installer),
            [&](std::uint64_t, std::optional<std::uint64_t>) { ++ticks; }, [&] { complete = true; });
        EXPECT_EQ(bytes, std::unexpected(std::string(c.text)));
        // Even the first call with zero received is left out when the answer is refused early, so
        // progress means that the body was accepted for reading.
        EXPECT_EQ(ticks > 0, c.body_read);
        // For the wrong signature completion is reported and the result is still an error, because
        // the signature is tested after the last byte. Completion alone does not mean that the
        // installer may be used.
        EXPECT_EQ(complete, c.signed_over_other);
    }
}

}  // namespace
}  // namespace qm::gray_update
