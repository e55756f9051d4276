// The updater against the update-service stand-in over TLS: its settings, the
// endpoints tried in order, the manifest answers, and the download with its
// callbacks, caps, limits and signature test (signatures from the minisign tool).

#include <random>

#include <gtest/gtest.h>

#include "records/json_reader.h"
#include "records/json_writer.h"
#include "updater/minisign_tool.h"
#include "updater/updater.h"

namespace qm::updater {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::testing::MinisignKey;
using qm::testing::StandIn;
using qm::testing::TempDir;
using qm::testing::TestCa;

constexpr const char* kUpdaterTarget = "windows-x86_64-nsis";
// Serves as the name of the payload on disk, as the file name inside the signed comment and as the
// last part of the download address.
constexpr const char* kFileName = "Quillmar_0.3.21_windows-x64.exe";

// Holds what is costly to make, such as the certificates, the server, the keys and the signatures,
// once for the whole suite. Tests share these objects and must not change them; what differs
// between tests is the server's script and a fresh copy of the settings.
class UpdaterTest : public ::testing::Test {
protected:
    // The order matters. The folder comes first because everything else puts its files there, and
    // the payload must be on disk before the signatures are made, since signing reads it from the
    // file.
    static void SetUpTestSuite() {
        folder = new TempDir();
        ca = new TestCa(folder->path() / "ca", {"releases.test", "mirror.test", "dl.test", "down.test"}, {});
        service = new StandIn("update-service", *folder / "scenario.json", ca->dir(), *folder / "requests.log");
        key = new MinisignKey(qm::testing::make_minisign_key(folder->path(), "release"));
        other_key = new MinisignKey(qm::testing::make_minisign_key(folder->path(), "other"));

        // The fixed seed gives the same bytes on every run. With the two leading letters the
        // payload is 200,002 bytes long, a size the cap and chunk checks below depend on.
        std::mt19937 random(11);
        payload = new std::string("MZ");
        for (int i = 0; i < 200'000; ++i) payload->push_back(static_cast<char>(random()));
        qm::testing::write_file(payload_file(), *payload);
        std::string flipped = *payload;
        // Changes one bit and keeps the length, so neither a size check nor the cap can notice the
        // difference; it takes the signature.
        flipped[1000] ^= 0x40;
        qm::testing::write_file(folder->path() / "flipped.exe", flipped);

        // The fields are separated by tabs, and the version field matches the 0.3.21 that the test
        // manifests offer. The signature made last names 0.3.22 instead: it is valid for the same
        // bytes and the same key, so the version is the one thing wrong with it.
        const std::string comment = "timestamp:1700000000\tfile:" + std::string(kFileName) + "\tversion:0.3.21";
        prehashed = new std::string(signed_base64(*key, comment, false));
        legacy = new std::string(signed_base64(*key, comment, true));
        foreign = new std::string(signed_base64(*other_key, comment, false));
        other_version = new std::string(signed_base64(*key, "version:0.3.22", false));
    }
    // Releases the objects in reverse order of their creation. The folder goes last because the
    // server and the certificates were set up with paths inside it.
    static void TearDownTestSuite() {
        for (auto* text : {payload, prehashed, legacy, foreign, other_version}) delete text;
        delete other_key;
        delete key;
        delete service;
        delete ca;
        delete folder;
    }

    // The request log belongs to the shared server, so without this a test would also see the
    // requests of the tests before it.
    void SetUp() override { service->clear_log(); }

    static std::filesystem::path payload_file() { return folder->path() / kFileName; }
    // Signs the payload file whatever the caller intends to serve, which is how the changed file
    // ends up paired with a signature that does not fit it.
    static std::string signed_base64(const MinisignKey& with, const std::string& comment, bool legacy_form) {
        return qm::testing::to_base64(qm::testing::minisign_sign(with, payload_file(), comment, legacy_form));
    }

    // Returns settings that build successfully, as a new copy for each call, so a test can spoil
    // one value without affecting the others.
    static UpdaterSettings settings() {
        UpdaterSettings s;
        s.endpoints = {"https://releases.test/first/latest.json", "https://mirror.test/second/latest.json"};
        s.pubkey = key->public_base64();
        s.require_signed_version = true;
        s.target = kUpdaterTarget;
        s.current_version = "0.3.20";
        s.bundle_type = "nsis";
        // Far below the 5000 ms that the stalling answers wait, so those cases end by this timeout
        // and do not hold up the suite.
        s.idle_timeout = 400ms;
        s.connect_timeout = 2s;
        // The test's CA; the test hosts routed to the stand-in (down.test to a closed port).
        const auto port = service->port();
        // The host names stay in the addresses, so certificates and Host headers are those of the
        // named host, while the connections go to the local port. Nothing is expected to listen on
        // port 1, which makes down.test a host that cannot be reached.
        s.test_transport = net::TestTransport{
            ca->ca_file(),
            {{"releases.test", 443, port}, {"mirror.test", 443, port}, {"dl.test", 443, port}, {"down.test", 443, 1}}};
        return s;
    }

    // The manifest as the service sends it.
    static std::string manifest_text(const std::string& version, const std::string& url, const std::string& signature) {
        std::string text;
        // The writer fills the text it was given by reference, so the three objects opened here
        // must be closed again before the text is returned.
        records::JsonWriter w(text);
        w.begin_object().key("version").string(version).key("notes").string("stand-in release");
        w.key("platforms").begin_object().key(kUpdaterTarget).begin_object();
        w.key("url").string(url).key("signature").string(signature);
        w.end_object().end_object().end_object();
        return text;
    }
    // The same manifest as a JSON value, needed because the server's script nests it inside an
    // answer instead of taking it as text.
    static json manifest(const std::string& version, const std::string& url, const std::string& signature) {
        return json::parse(manifest_text(version, url, signature));
    }
    static json answer(const json& body) { return {{"status", 200}, {"json", body}}; }

    // Lists host and path together in the order of arrival. All test hosts lead to the same
    // server, so the path alone would not show which host was asked.
    std::vector<std::string> asked() const {
        std::vector<std::string> paths;
        for (const auto& request : service->requests())
            paths.push_back(qm::testing::request_header(request, "Host").value_or("") + request["path"].get<std::string>());
        return paths;
    }

    // Gets an update without any request, by handing the updater a manifest for 0.3.21 while the
    // settings say 0.3.20 is running. The checks are not fatal because GoogleTest's fatal
    // assertions need a function that returns void. The update is returned by value and must work
    // after the local updater is gone.
    static Update offer(const std::string& url, const std::string& signature, UpdaterSettings with = settings()) {
        auto updater = Updater::build(std::move(with));
        EXPECT_TRUE(updater.has_value());
        auto found = updater->update_from_manifest(*records::read_document(manifest_text("0.3.21", url, signature)));
        EXPECT_TRUE(found.has_value() && found->has_value());
        return **found;
    }

    // Plain pointers leave creation and release to the suite's set-up and tear-down, instead of to
    // static initialization before the tests start.
    static inline TempDir* folder = nullptr;
    static inline TestCa* ca = nullptr;
    static inline StandIn* service = nullptr;
    static inline MinisignKey* key = nullptr;
    static inline MinisignKey* other_key = nullptr;
    static inline std::string* payload = nullptr;
    static inline std::string* prehashed = nullptr;
    static inline std::string* legacy = nullptr;
    static inline std::string* foreign = nullptr;
    static inline std::string* other_version = nullptr;
};

TEST_F(UpdaterTest, SettingsComeFromTheConfigurationEntry) {
    const json good = {{"endpoints", {"https://a.test/latest.json", "https://b.test/latest.json"}},
                       {"pubkey", key->public_base64()},
                       {"requireSignedVersion", true}};
    auto read = settings_from_plugin(nlohmann::ordered_json(good), kUpdaterTarget, "0.3.20", platform::InstallerType::nsis);
    ASSERT_TRUE(read.has_value()) << read.error().detail;
    EXPECT_EQ(read->endpoints, (std::vector<std::string>{"https://a.test/latest.json", "https://b.test/latest.json"}));
    EXPECT_EQ(read->pubkey, key->public_base64());
    EXPECT_TRUE(read->require_signed_version);
    EXPECT_EQ(read->target, kUpdaterTarget);
    EXPECT_EQ(read->bundle_type, "nsis");
    // The configuration entry names no timeouts and no cap, so these are the defaults: 15 and 30
    // seconds, and 512 * 1024 * 1024 = 536,870,912 bytes.
    EXPECT_EQ(read->connect_timeout, 15s);
    EXPECT_EQ(read->idle_timeout, 30s);
    EXPECT_EQ(read->download_cap, 536'870'912u);
    EXPECT_TRUE(Updater::build(*read).has_value());

    // Covers both missing members and members of the wrong type: an array instead of an object, a
    // single text instead of a list of endpoints, a number inside that list, and the text "yes"
    // where a boolean belongs.
    const json refused[] = {
        json::array(),
        {{"pubkey", "k"}},
        {{"endpoints", "https://a.test"}, {"pubkey", "k"}},
        {{"endpoints", {1}}, {"pubkey", "k"}},
        {{"endpoints", {"https://a.test"}}},
        {{"endpoints", {"https://a.test"}}, {"pubkey", 5}},
        {{"endpoints", {"https://a.test"}}, {"pubkey", "k"}, {"requireSignedVersion", "yes"}},
    };
    for (const auto& entry : refused) {
        auto result = settings_from_plugin(nlohmann::ordered_json(entry), kUpdaterTarget, "0.3.20", platform::InstallerType::nsis);
        ASSERT_FALSE(result.has_value()) << entry.dump();
        EXPECT_EQ(result.error().kind, UpdaterErrorKind::invalid_settings);
    }

    struct Word {
        platform::InstallerType type;
        const char* word;
    };
    // An unpackaged program and an unknown installer share one word, so the type cannot be
    // recovered from the word.
    for (const auto& [type, word] : {Word{platform::InstallerType::nsis, "nsis"}, Word{platform::InstallerType::msi, "msi"},
                                     Word{platform::InstallerType::deb, "deb"}, Word{platform::InstallerType::rpm, "rpm"},
                                     Word{platform::InstallerType::appimage, "appimage"},
                                     Word{platform::InstallerType::unpackaged, "unknown"},
                                     Word{platform::InstallerType::unknown, "unknown"}})
        EXPECT_EQ(bundle_type_word(type), word);
}

TEST_F(UpdaterTest, BuildRefusesSettingsThatCannotWork) {
    struct Case {
        const char* name;
        std::function<void(UpdaterSettings&)> change;
    };
    // Each change spoils one value of settings that otherwise build, so the refusal can be put
    // down to that value. The bad endpoint is added after two good ones: one unusable address is
    // enough to refuse the whole list. The signature used as a key is proper base64, so its
    // decoded content has to be checked too.
    const Case cases[] = {
        {"no endpoint", [](UpdaterSettings& s) { s.endpoints.clear(); }},
        {"an endpoint that is no address", [](UpdaterSettings& s) { s.endpoints.push_back("releases/latest.json"); }},
        {"a key that is not base64", [](UpdaterSettings& s) { s.pubkey = "not a key"; }},
        {"a key that is a signature", [](UpdaterSettings& s) { s.pubkey = *prehashed; }},
        {"no target", [](UpdaterSettings& s) { s.target.clear(); }},
        {"a running version that does not parse", [](UpdaterSettings& s) { s.current_version = "0.3"; }},
    };
    for (const auto& c : cases) {
        UpdaterSettings s = settings();
        c.change(s);
        auto built = Updater::build(s);
        ASSERT_FALSE(built.has_value()) << c.name;
        EXPECT_EQ(built.error().kind, UpdaterErrorKind::invalid_settings) << c.name;
    }
}

TEST_F(UpdaterTest, PlaceholdersAreFilledInBothSpellings) {
    UpdaterSettings s = settings();
    // The second address has its braces percent-encoded, as a URL library may write them, and must
    // be filled in as well. The value for {{arch}} is the middle part of the target, so
    // windows-x86_64-nsis gives x86_64.
    s.endpoints = {"https://releases.test/{{target}}/{{arch}}/{{current_version}}?type={{bundle_type}}",
                   "https://mirror.test/%7B%7Btarget%7D%7D/latest.json?v=%7B%7Bcurrent_version%7D%7D"};
    EXPECT_EQ(substitute_endpoint(s.endpoints[0], s),
              "https://releases.test/windows-x86_64-nsis/x86_64/0.3.20?type=nsis");
    EXPECT_EQ(substitute_endpoint(s.endpoints[1], s), "https://mirror.test/windows-x86_64-nsis/latest.json?v=0.3.20");

    // With no routes, every request gets status 500. The check therefore fails at the first
    // endpoint and goes on to the second, which puts both filled-in addresses into the log.
    service->script({{"routes", json::array()}, {"default", {{"status", 500}}}});
    auto updater = Updater::build(s);
    ASSERT_TRUE(updater.has_value());
    EXPECT_FALSE(updater->check().has_value());
    auto requests = service->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["target"], "/windows-x86_64-nsis/x86_64/0.3.20?type=nsis");
    EXPECT_EQ(requests[1]["target"], "/windows-x86_64-nsis/latest.json?v=0.3.20");
    EXPECT_EQ(qm::testing::request_header(requests[0], "Accept"), "application/json");
}

TEST_F(UpdaterTest, EndpointsAreAskedInOrderUntilOneAnswers) {
    const json newer = answer(manifest("0.3.21", "https://dl.test/" + std::string(kFileName), *prehashed));
    const json second_route = {{"path", "/second/latest.json"}, {"response", newer}};
    // An empty version together with an empty error means that the check succeeded and found no
    // update.
    struct Case {
        const char* name;
        json first;  // the answer at the first endpoint
        std::vector<std::string> endpoints;
        std::optional<std::string> offered;  // the version offered, none for "no update"
        std::optional<UpdaterErrorKind> error;
        std::vector<std::string> asked;
    };
    const std::vector<std::string> both = settings().endpoints;
    const std::vector<std::string> first_only = {"releases.test/first/latest.json"};
    const std::vector<std::string> first_then_second = {"releases.test/first/latest.json", "mirror.test/second/latest.json"};
    // Two kinds of first answer end the search without an offer: status 204 and a readable
    // manifest that is not newer. Other failures, among them an unexpected 201, a page that is not
    // JSON, a missing target and a timeout, pass the turn to the next endpoint. The unreachable
    // and plain http endpoints leave no entry in the log, so just the mirror appears there. An
    // error is returned when no endpoint is left, and its kind reflects the failure: bad_status
    // for the 404, request_failed for closed ports.
    const Case cases[] = {
        {"the first offers", newer, both, "0.3.21", std::nullopt, first_only},
        {"the first has nothing (204)", {{"status", 204}}, both, std::nullopt, std::nullopt, first_only},
        {"the first announces the running version",
         answer(manifest("0.3.20", "https://dl.test/" + std::string(kFileName), *prehashed)), both, std::nullopt,
         std::nullopt, first_only},
        {"the first fails (500)", {{"status", 500}}, both, "0.3.21", std::nullopt, first_then_second},
        {"the first answers 201", {{"status", 201}, {"json", json::object()}}, both, "0.3.21", std::nullopt,
         first_then_second},
        {"the first is not JSON", {{"status", 200}, {"body", "<html>"}}, both, "0.3.21", std::nullopt, first_then_second},
        {"the first lacks the target",
         answer({{"version", "0.3.21"},
                 {"platforms", {{"windows-x86_64-msi", {{"url", "https://dl.test/a.msi"}, {"signature", "s"}}}}}}),
         both, "0.3.21", std::nullopt, first_then_second},
        {"the first redirects to http",
         {{"status", 302}, {"headers", {{"Location", "http://releases.test/first/latest.json"}}}}, both, "0.3.21",
         std::nullopt, first_then_second},
        {"the first stalls", {{"delay_ms", 5000}}, both, "0.3.21", std::nullopt, first_then_second},
        {"the first moved to https",
         {{"status", 301}, {"headers", {{"Location", "https://mirror.test/second/latest.json"}}}}, both, "0.3.21",
         std::nullopt, first_then_second},
        {"the first cannot be reached", {}, {"https://down.test/latest.json", both[1]}, "0.3.21", std::nullopt,
         {"mirror.test/second/latest.json"}},
        {"the first is plain http", {}, {"http://releases.test/first/latest.json", both[1]}, "0.3.21", std::nullopt,
         {"mirror.test/second/latest.json"}},
        {"only failures", {{"status", 404}}, {both[0]}, std::nullopt, UpdaterErrorKind::bad_status, first_only},
        {"nothing reachable", {}, {"https://down.test/a", "https://down.test/b"}, std::nullopt,
         UpdaterErrorKind::request_failed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases run inside one test, so the clearing done before each test is not enough here.
        service->clear_log();
        // The second route is served in every case, even where it must not be asked. A needless
        // request to it would succeed and show up in the log.
        service->script({{"routes", {{{"path", "/first/latest.json"}, {"response", c.first}}, second_route}}});
        UpdaterSettings s = settings();
        s.endpoints = c.endpoints;
        auto updater = Updater::build(s);
        ASSERT_TRUE(updater.has_value());
        auto found = updater->check();
        // Compares the whole sequence, so a wrong order, a repeated request or one too many fails
        // here. It comes before the branch on the error so that failing cases are covered too.
        EXPECT_EQ(asked(), c.asked);
        if (c.error) {
            ASSERT_FALSE(found.has_value());
            EXPECT_EQ(found.error().kind, *c.error) << updater_error_kind_name(found.error().kind);
            continue;
        }
        ASSERT_TRUE(found.has_value()) << found.error().detail;
        ASSERT_EQ(found->has_value(), c.offered.has_value());
        if (!c.offered) continue;
        const Update& update = **found;
        EXPECT_EQ(update.version(), *c.offered);
        EXPECT_EQ(update.download_url().href(), "https://dl.test/" + std::string(kFileName));
        EXPECT_EQ(update.signature(), *prehashed);
        // Fatal, because the next line dereferences the pointer. The notes are not used by the
        // updater's own checks here; they show that the full manifest stays readable from the
        // update.
        ASSERT_NE(update.manifest().find("notes"), nullptr);
        EXPECT_EQ(update.manifest().find("notes")->as_string(), "stand-in release");
    }
}

TEST_F(UpdaterTest, DownloadHandsOutOnlyVerifiedBytesInBothForms) {
    // Sending 200,002 bytes in pieces of 30,000 takes seven pieces, which lets the test expect
    // several progress calls. How the client receives them may differ, so the exact count is not
    // checked.
    service->script({{"routes", {{{"path", "/payload"}, {"response", {{"file", payload_file().string()}, {"piece_bytes", 30000}}}}}}});
    for (const std::string* signature : {prehashed, legacy}) {
        SCOPED_TRACE(signature == prehashed ? "prehashed" : "legacy");
        const Update update = offer("https://dl.test/payload", *signature);
        std::uint64_t received = 0;
        int chunks = 0, finished = 0;
        std::optional<std::uint64_t> announced;
        auto bytes = update.download(
            [&](std::size_t length, std::optional<std::uint64_t> total) {
                // The end callback must come after the last chunk, so it may not have run yet
                // whenever a chunk arrives.
                EXPECT_EQ(finished, 0) << "a chunk after the end";
                received += length;
                ++chunks;
                announced = total;
            },
            [&] { ++finished; });
        ASSERT_TRUE(bytes.has_value()) << bytes.error().detail;
        EXPECT_EQ(*bytes, *payload);
        EXPECT_EQ(received, payload->size());
        EXPECT_GT(chunks, 1);
        EXPECT_EQ(finished, 1);
        // The total passed to the progress callback is the size the server announced, here equal
        // to the whole payload.
        EXPECT_EQ(announced, payload->size());
        EXPECT_TRUE(update.verify(*bytes).has_value());
        auto requests = service->requests();
        ASSERT_FALSE(requests.empty());
        // Takes the last entry because the log is not cleared between the two signature forms, so
        // the second round also holds the first one's request.
        EXPECT_EQ(qm::testing::request_header(requests.back(), "Accept"), "application/octet-stream");
    }
}

TEST_F(UpdaterTest, DownloadRefusals) {
    const std::string payload_path = payload_file().string();
    const json serve_payload = {{"file", payload_path}};
    // The defaults describe the commonest case: a good address and signature, a failed request,
    // and a server that was reached. The default signature pointer is read when a case is built
    // inside the test, by which time the suite's set-up has filled it.
    struct Case {
        const char* name;
        json response;           // the answer at /payload
        std::string url = "https://dl.test/payload";
        const std::string* signature = prehashed;
        std::function<void(UpdaterSettings&)> change = {};
        UpdaterErrorKind error = UpdaterErrorKind::request_failed;
        std::optional<net::HttpErrorKind> http = std::nullopt;
        std::optional<SignatureErrorKind> signature_error = std::nullopt;
        bool requested = true;
    };
    // Captures the cap by value, because the returned function runs long after this parameter is
    // gone.
    const auto cap_at = [](std::uint64_t cap) { return [cap](UpdaterSettings& s) { s.download_cap = cap; }; };
    // The signature's key id is compared before downloading, so the foreign key causes no request
    // at all, whereas the wrong signed version is found once the server has been asked. With a cap
    // of 200,001 bytes, an announced length of 200,002 is refused from the header; sent in chunks,
    // the same body has no announced length and is refused while streaming. The case above 512 MiB
    // announces the default cap plus one byte and sends just two bytes, so the announcement alone
    // must be enough.
    const Case cases[] = {
        {.name = "a changed byte", .response = {{"file", (folder->path() / "flipped.exe").string()}},
         .error = UpdaterErrorKind::signature_invalid, .signature_error = SignatureErrorKind::data_signature_invalid},
        {.name = "a changed byte, legacy form", .response = {{"file", (folder->path() / "flipped.exe").string()}},
         .signature = legacy, .error = UpdaterErrorKind::signature_invalid,
         .signature_error = SignatureErrorKind::data_signature_invalid},
        {.name = "signed with another key", .response = serve_payload, .signature = foreign,
         .error = UpdaterErrorKind::signature_invalid, .signature_error = SignatureErrorKind::key_id_mismatch,
         .requested = false},
        {.name = "signed for another version", .response = serve_payload, .signature = other_version,
         .error = UpdaterErrorKind::signature_invalid, .signature_error = SignatureErrorKind::signed_version_mismatch},
        {.name = "not found", .response = {{"status", 404}}, .error = UpdaterErrorKind::bad_status},
        {.name = "partial content", .response = {{"status", 206}, {"file", payload_path}},
         .error = UpdaterErrorKind::bad_status},
        {.name = "a plain http address", .response = serve_payload, .url = "http://dl.test/payload",
         .http = net::HttpErrorKind::insecure_url, .requested = false},
        {.name = "a redirect to http",
         .response = {{"status", 302}, {"headers", {{"Location", "http://dl.test/elsewhere"}}}},
         .http = net::HttpErrorKind::insecure_redirect},
        {.name = "announced one byte over the cap", .response = serve_payload, .change = cap_at(payload->size() - 1),
         .http = net::HttpErrorKind::body_declared_too_large},
        {.name = "streamed one byte over the cap", .response = {{"file", payload_path}, {"chunked", true}},
         .change = cap_at(payload->size() - 1), .http = net::HttpErrorKind::body_too_large},
        {.name = "announced above 512 MiB", .response = {{"body", "MZ"}, {"content_length", 536'870'913}},
         .http = net::HttpErrorKind::body_declared_too_large},
        {.name = "stalls mid-body",
         .response = {{"file", payload_path}, {"stall_after_bytes", 50'000}, {"stall_ms", 5000}},
         .http = net::HttpErrorKind::idle_timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->clear_log();
        service->script({{"routes", {{{"path", "/payload"}, {"response", c.response}}}}});
        UpdaterSettings s = settings();
        // Most cases leave the function empty, and calling an empty std::function throws.
        if (c.change) c.change(s);
        const Update update = offer(c.url, *c.signature, s);
        std::uint64_t received = 0;
        auto bytes = update.download([&](std::size_t length, auto) { received += length; }, [] {});
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error().kind, c.error) << updater_error_kind_name(bytes.error().kind) << ": " << bytes.error().detail;
        if (c.http) {
            ASSERT_TRUE(bytes.error().http.has_value());
            EXPECT_EQ(bytes.error().http->kind, *c.http) << net::http_error_kind_name(bytes.error().http->kind);
            // A length that is too large must be refused before any of the body reaches the
            // caller.
            if (*c.http == net::HttpErrorKind::body_declared_too_large) {
                EXPECT_EQ(received, 0u);
            }
        }
        if (c.signature_error) {
            ASSERT_TRUE(bytes.error().signature.has_value());
            EXPECT_EQ(bytes.error().signature->kind, *c.signature_error);
        }
        // Holds for the streamed case as well: the chunk that would cross the cap must not be
        // reported to the progress callback.
        EXPECT_LE(received, s.download_cap);
        // Tells a refusal made before connecting, as for the foreign key and the plain http
        // address, from one made after an answer.
        EXPECT_EQ(!service->requests().empty(), c.requested);
    }
}

TEST_F(UpdaterTest, DownloadAtExactlyTheCapAndAcrossAnHttpsRedirect) {
    service->script(
        {{"routes",
          {{{"path", "/moved"}, {"response", {{"status", 302}, {"headers", {{"Location", "https://mirror.test/payload"}}}}}},
           {{"path", "/payload"}, {"response", {{"file", payload_file().string()}, {"chunked", true}}}}}}});
    UpdaterSettings s = settings();
    // The cap is inclusive: a body of exactly 200,002 bytes passes, where one byte less in the cap
    // was refused above. It is sent in chunks, so the bytes counted on arrival are what is
    // compared with the cap.
    s.download_cap = payload->size();
    // Both callbacks are left empty, which the download must accept.
    auto bytes = offer("https://dl.test/moved", *prehashed, s).download({}, {});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().detail;
    EXPECT_EQ(*bytes, *payload);
    EXPECT_EQ(asked(), (std::vector<std::string>{"dl.test/moved", "mirror.test/payload"}));
}

TEST_F(UpdaterTest, TheSignedVersionIsRequiredOnlyWhenConfigured) {
    UpdaterSettings relaxed = settings();
    relaxed.require_signed_version = false;
    // The signature fits the bytes and the key but names 0.3.22 while 0.3.21 is offered. Without
    // the requirement this passes; the strict settings below refuse the same bytes.
    EXPECT_TRUE(offer("https://dl.test/payload", *other_version, relaxed).verify(*payload).has_value());
    auto strict = offer("https://dl.test/payload", *other_version).verify(*payload);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().signature->kind, SignatureErrorKind::signed_version_mismatch);

    std::string flipped = *payload;
    flipped.back() ^= 1;
    // Dropping the version requirement must not weaken the check of the data itself: with one bit
    // of the last byte changed, the signature no longer fits.
    auto refused = offer("https://dl.test/payload", *legacy, relaxed).verify(flipped);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, UpdaterErrorKind::signature_invalid);
    // Checking works on the bytes passed in, so neither making the offers nor verifying them may
    // contact the server.
    EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace qm::updater
