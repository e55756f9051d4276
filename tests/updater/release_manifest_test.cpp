// Reading release manifests in both forms, and what the updater offers from
// one: only a newer release, judged by semantic-version precedence.

#include <gtest/gtest.h>

#include "records/json_reader.h"
#include "updater/release_manifest.h"
#include "updater/updater.h"

namespace qm::updater {
namespace {

// The one key that the parser and the updater look for under "platforms". The cases splice it into
// their JSON, so the same constant ties the manifests to the settings below.
constexpr const char* kTarget = "windows-x86_64-nsis";

// Parses a case's text and marks the test as failed, without stopping it, when the text is not
// readable JSON. Without that mark, a typing slip in a case that expects a refusal would pass for
// the wrong reason, because the empty value returned then could be refused as well.
records::Value document(const std::string& text) {
    auto value = records::read_document(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : records::Value();
}

TEST(ReleaseManifest, BothFormsAndTheirRefusals) {
    // The url and signature default to empty text because the loop leaves a refused case before
    // comparing them.
    struct Case {
        const char* name;
        std::string json;
        bool accepted;
        const char* url = "";
        const char* signature = "";
    };
    const std::string entry = R"({"url":"https://dl.test/Quillmar_0.3.21_windows-x64.exe","signature":"c2ln"})";
    // When "platforms" is present it decides alone: a manifest that lists just the msi entry is
    // refused although a complete download stands at the top level. Entries for other targets do
    // no harm, so a linux entry whose url is the number 1 is passed over.
    const Case cases[] = {
        {"platforms form", R"({"version":"0.3.21","notes":"n","pub_date":"2025-01-01T00:00:00Z","platforms":{")" +
                               std::string(kTarget) + R"(":)" + entry + "}}",
         true, "https://dl.test/Quillmar_0.3.21_windows-x64.exe", "c2ln"},
        {"platforms form, other entries unread",
         R"({"version":"0.3.21","platforms":{"linux-x86_64":{"url":1},")" + std::string(kTarget) + R"(":)" + entry + "}}",
         true, "https://dl.test/Quillmar_0.3.21_windows-x64.exe", "c2ln"},
        {"single-download form", R"({"version":"0.3.21","url":"https://dl.test/all.exe","signature":"c2ln"})", true,
         "https://dl.test/all.exe", "c2ln"},
        // The download refuses plain http later; the manifest itself may name it.
        {"http download address", R"({"version":"0.3.21","url":"http://dl.test/a.exe","signature":"s"})", true,
         "http://dl.test/a.exe", "s"},
        {"platforms without the target, even with a top-level download",
         R"({"version":"0.3.21","url":"https://dl.test/a.exe","signature":"s","platforms":{"windows-x86_64-msi":)" +
             entry + "}}",
         false},
        {"platforms empty", R"({"version":"0.3.21","platforms":{}})", false},
        {"target entry a text", R"({"version":"0.3.21","platforms":{")" + std::string(kTarget) + R"(":"x"}})", false},
        {"platforms not an object", R"({"version":"0.3.21","platforms":[]})", false},
        {"target entry without url",
         R"({"version":"0.3.21","platforms":{")" + std::string(kTarget) + R"(":{"signature":"s"}}})", false},
        {"target entry without signature",
         R"({"version":"0.3.21","platforms":{")" + std::string(kTarget) + R"(":{"url":"https://dl.test/a"}}})", false},
        {"signature not a text", R"({"version":"0.3.21","url":"https://dl.test/a","signature":7})", false},
        {"url not an address", R"({"version":"0.3.21","url":"dl.test/a.exe","signature":"s"})", false},
        {"url not a text", R"({"version":"0.3.21","url":null,"signature":"s"})", false},
        {"no version", R"({"url":"https://dl.test/a","signature":"s"})", false},
        {"version a number", R"({"version":3,"url":"https://dl.test/a","signature":"s"})", false},
        {"version with a v", R"({"version":"v0.3.21","url":"https://dl.test/a","signature":"s"})", false},
        {"version of two parts", R"({"version":"0.3","url":"https://dl.test/a","signature":"s"})", false},
        {"not an object", R"([{"version":"0.3.21"}])", false},
        {"no download at all", R"({"version":"0.3.21"})", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_release_manifest(document(c.json), kTarget);
        // The assertion has to be fatal, since the checks below read the parsed manifest. Past
        // this line, an empty result means a refusal that the case expected.
        ASSERT_EQ(parsed.has_value(), c.accepted) << c.name << (parsed ? "" : ": " + parsed.error());
        if (!parsed) continue;
        EXPECT_EQ(parsed->version_text, "0.3.21") << c.name;
        EXPECT_EQ(parsed->url.href(), c.url) << c.name;
        EXPECT_EQ(parsed->signature, c.signature) << c.name;
    }
}

// Gives an updater that can be built without a server. Both tests on it hand the manifest over
// directly, so the endpoint is there to satisfy the build, which refuses an empty list.
UpdaterSettings settings_for(std::string current) {
    UpdaterSettings settings;
    settings.endpoints = {"https://releases.test/latest.json"};
    // Any well-formed key: nothing is verified here.
    settings.pubkey =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjgwNEZCRTJBNzgxQjBEOQpSV1Rac0lHbjR2c0VhRGk3bVRXNDcx"
        "QTYyUTFwNTRCRU8xc0Q4am9oN3VteTZWbzR3K3FxYkFFTAo=";
    settings.target = kTarget;
    settings.current_version = std::move(current);
    return settings;
}

TEST(ReleaseManifest, OnlyANewerReleaseIsOffered) {
    auto updater = Updater::build(settings_for("0.3.20"));
    ASSERT_TRUE(updater.has_value()) << updater.error().detail;
    struct Case {
        const char* offered;
        bool update;
    };
    // The running version is 0.3.20. 0.3.21-beta.1 is offered because its patch number 21 is
    // already greater, while 0.3.20-beta.1 is a pre-release of the running version and ranks below
    // it. 0.3.100 is offered because 100 and 20 are compared as numbers, not as text.
    const Case cases[] = {
        {"0.3.20", false},         {"0.3.21", true},  {"0.3.21-beta.1", true}, {"0.3.19", false},
        {"0.3.20-beta.1", false},  {"0.3.100", true}, {"0.4.0", true},         {"1.0.0", true},
        {"0.2.99", false},         {"0.3.21-rc.1", true},
    };
    for (const auto& c : cases) {
        auto found = updater->update_from_manifest(document(
            std::string(R"({"version":")") + c.offered + R"(","url":"https://dl.test/a.exe","signature":"s"})"));
        // The result has two layers: the outer one tells whether the manifest could be read, the
        // inner one whether it holds an update. An older or equal version must therefore still
        // succeed here, with an empty inner value.
        ASSERT_TRUE(found.has_value()) << c.offered;
        EXPECT_EQ(found->has_value(), c.update) << c.offered;
        // The second condition matters after a failed expectation above, which does not end the
        // test: it prevents an empty optional from being dereferenced.
        if (!c.update || !*found) continue;
        const Update& update = **found;
        EXPECT_EQ(update.version(), c.offered);
        EXPECT_EQ(update.current_version(), "0.3.20");
        EXPECT_EQ(update.target(), kTarget);
        EXPECT_EQ(update.download_url().href(), "https://dl.test/a.exe");
        EXPECT_EQ(update.signature(), "s");
        EXPECT_TRUE(update.manifest().find("url") != nullptr);
    }
    // A manifest that cannot be read is an error, not "no update".
    auto broken = updater->update_from_manifest(document(R"({"version":"0.3.21","platforms":{}})"));
    // Fatal, because the next line reads the error, which exists only when there is no value.
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, UpdaterErrorKind::manifest_invalid);
}

}  // namespace
}  // namespace qm::updater
