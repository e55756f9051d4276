// A gray offer in the assembled update-capable application, against the
// rollout stand-in (which also answers the stable channel's endpoints): what
// gray_update_check answers, what the rollout service hears of an offer
// (declined, installing, failed; each once), and the update task asking with
// the enrollment token ahead of the stable channel.

#include <random>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "gray_update/gray_download.h"
#include "gray_update/gray_texts.h"
#include "gray_update/update_search.h"
#include "main/home_fixture.h"
#include "platform/clock.h"
#include "stable_update/update_gate.h"
#include "stable_update/update_flow.h"
#include "updater/minisign_tool.h"

namespace qm::gray_update {
namespace {

using namespace std::chrono_literals;
using framework::headless::PendingCall;
using testing::api;
using testing::json;
using testing::refused;
using testing::replied;
using testing::route;
using testing::versions_page;
namespace fs = std::filesystem;

// A repeated letter makes this token easy to recognise. GrayHome writes it to the enrollment file,
// and the tests expect it back as "Bearer EEE..." on checks and reports.
const std::string enrollment_token(40, 'E');
const std::string url_token(20, 'u');
// No rollout route uses this path, so counting the requests to it shows whether the stable channel
// was asked.
const std::string stable_manifest = "/quillmar/desktop/latest.json";

std::string installer_name(const std::string& version) { return "Quillmar_" + version + "_windows-x64.exe"; }
// The path alone, without the host, such as api +
// "/download/uuuuuuuuuuuuuuuuuuuu/Quillmar_0.3.21_windows-x64.exe". offer() puts it in the URL and
// script() uses it as the route, so both must build it here or the download would find no route.
std::string offer_installer_path(const std::string& version) {
    return api + "/download/" + url_token + "/" + installer_name(version);
}

// An answer without an offer carries its status word in a header, since a 204 has no body.
json offer_status_answer(const std::string& word) {
    return {{"status", 204}, {"headers", {{"x-quillmar-rollout-status", word}}}};
}

// What every test shares: the stand-in, the release key and a signed installer.
struct GrayWorld {
    // The fixed seed gives the same 200,002 bytes on every run: "MZ" and 200,000 generated ones.
    // The file has to be written before sign() is called, because the signature is made from the
    // file on disk.
    GrayWorld() {
        std::mt19937 random(23);
        payload = "MZ";
        for (int i = 0; i < 200'000; ++i) payload.push_back(static_cast<char>(random()));
        qm::testing::write_file(installer, payload);
        signature = sign("version:0.3.21");
    }
    // The comment is the caller's choice, so a test can sign the right bytes and still name a
    // wrong version, or none. The signature is returned in base64, the form the offer carries.
    std::string sign(const std::string& comment) const {
        return qm::testing::to_base64(qm::testing::minisign_sign(key, installer, comment, false));
    }
    // The version goes into both the version field and the file name of the URL. The signature is
    // passed on unchecked, so an empty or unsuitable one can be offered on purpose.
    static json offer(const std::string& version, const std::string& signature) {
        return {{"version", version},
                {"platforms",
                 {{"windows-x86_64-nsis",
                   {{"url", "https://" + std::string(rollout_host) + offer_installer_path(version)},
                    {"signature", signature}}}}}};
    }
    // The check answers `check`, the report `report` (in turn when a list),
    // the installer `download`; the stable channel finds nothing.
    void script(const json& check, const json& report = {{"status", 204}}, json download = nullptr) const {
        // A null download stands for the normal case, the whole signed installer with status 200.
        // The case tables rely on this when they pass nullptr.
        if (download.is_null()) download = {{"status", 200}, {"file", installer.string()}};
        // Only the 0.3.21 installer has a route. The routes given here are the whole script for
        // the next steps, so a test calls this again to change any single answer.
        service.script({route("POST", api + "/check", check), route("POST", api + "/report", report),
                        route("GET", offer_installer_path("0.3.21"), download),
                        {{"path", stable_manifest}, {"response", {{"status", 204}}}}});
    }
    // Returns the status words in the order they were received since the log was last cleared.
    // Each report is also checked on the way for the release and the enrollment token, so tests
    // need to compare only the words.
    std::vector<std::string> reports() const {
        std::vector<std::string> words;
        for (const auto& r : service.requests()) {
            if (r["path"] != api + "/report") continue;
            // The log keeps the body as text, so it is parsed a second time here.
            const json body = json::parse(r["body"].get<std::string>());
            EXPECT_EQ(body["release"], "0.3.21");
            EXPECT_EQ(qm::testing::request_header(r, "Authorization"), "Bearer " + enrollment_token);
            words.push_back(body["status"]);
        }
        return words;
    }
    std::size_t requests_to(const std::string& path) const {
        std::size_t n = 0;
        // The comparison counts as 1 or 0.
        for (const auto& r : service.requests()) n += r["path"] == path;
        return n;
    }

    qm::testing::TempDir folder;
    testing::RolloutStandIn service{folder, {"releases.pelda.example", "github.com"}};
    qm::testing::MinisignKey key = qm::testing::make_minisign_key(folder.path(), "release");
    fs::path installer = folder / installer_name("0.3.21");
    std::string payload;
    std::string signature;
};

// The update-capable application, enrolled (or not) before it starts; its
// quiet check at start-up has ended when the constructor returns.
class GrayHome {
public:
    // The order matters. The environment is set while the members are initialised, build() then
    // makes the app that rollout_file_path needs, and the token is written before start(), because
    // the quiet check reads the enrollment as the app starts.
    GrayHome(const GrayWorld& world, bool enrolled, std::shared_ptr<platform::Clock> clock = nullptr)
        : home_(main::testing::HomeOptions{
              .identifier = "com.pelda.quillmar",
              .nsis = true,
              .update_pubkey = world.key.public_base64(),
              .installer_launcher = qm::testing::standins_dir() / "installer" / "installer",
              .clock = std::move(clock),
              .https_test_transport = world.service.transport()}),
          tmp_("TMPDIR", (home_.root() / "tmp").string()),
          record_("QUILLMAR_INSTALLER_STANDIN_RECORD", record_file().string()) {
        // TMPDIR already points to this folder, so it has to exist before the app runs.
        fs::create_directories(home_.root() / "tmp");
        home_.build();
        if (enrolled) {
            auto path = rollout_file_path(app(), enrollment_file_name);
            EXPECT_TRUE(path && write_credential_file(*path, enrollment_token, *credential_protection()));
        }
        home_.mark_runtime_present();
        home_.start();
        // Waiting here keeps the start-up check out of the way: its requests are all logged before
        // a test clears the log, and a test's first operation is not refused as busy.
        EXPECT_TRUE(idle());
    }

    framework::App& app() { return *home_.app; }
    framework::headless::Driver& driver() { return home_.driver; }
    main::testing::Home& home() { return home_; }
    fs::path record_file() const { return home_.root() / "installer-record.json"; }
    // Reads the gate's own flag, the one that marks a version operation under way, whether it came
    // from the page, the menu or start-up.
    bool busy() { return app().state<stable_update::UpdateGate>().busy->load(); }
    bool idle() {
        return home_.until([&] { return !busy(); });
    }
    // Tells only that the file is there, not that the service still accepts its token.
    bool enrolled() { return fs::exists(*rollout_file_path(app(), enrollment_file_name)); }

    // Waits for a dialog that was not yet shown when this was called. With one dialog already in
    // the list, it needs a second one and an open one, so an earlier, answered dialog is never
    // returned. Call it straight after the action; it gives nullopt when the wait runs out.
    std::optional<framework::DialogRequest> next_dialog() {
        const std::size_t before = driver().dialogs_shown().size();
        if (!home_.until([&] { return driver().open_dialog_count() > 0 && driver().dialogs_shown().size() > before; }))
            return std::nullopt;
        return driver().dialogs_shown().back();
    }
    // Nullopt means that no answer came in time. A refusal is an answer and is returned as a
    // reply, so the two cannot be confused in a comparison.
    std::optional<framework::headless::Reply> answer_of(const PendingCall& call) {
        if (!home_.until([&] { return call.answered(); })) return std::nullopt;
        return call.reply();
    }
    // Only the start of the label is compared, so a progress window counts whatever follows the
    // prefix.
    bool progress_window_open() const {
        const auto labels = home_.driver.window_labels();
        return std::any_of(labels.begin(), labels.end(), [](const auto& l) { return l.starts_with("update-progress-"); });
    }

private:
    // home_ comes first because tmp_ and record_ take their paths from its root. Members are
    // destroyed in reverse, so both variables outlive nothing that home_ still needs set up before
    // them.
    main::testing::Home home_;
    qm::testing::ScopedEnv tmp_;
    qm::testing::ScopedEnv record_;
};

// One GrayWorld serves the whole suite, so the key, payload and signature are made once. Its
// script and log are therefore shared state: SetUp() resets both, while each test builds its own
// GrayHome.
class GrayOffer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world = new GrayWorld(); }
    static void TearDownTestSuite() { delete world; }
    void SetUp() override {
        // This must be scripted before a test creates its GrayHome. The start-up check then gets
        // "paused" and ends without a dialog, so the dialog list starts empty.
        world->script(offer_status_answer("paused"));
        world->service.clear_log();
    }
    // The offered release, the user's answer, and the page's reply.
    static std::optional<framework::headless::Reply> check_and_answer(GrayHome& home, bool accept) {
        // Clearing the log first makes reports() and requests_to() cover this one round, even when
        // a test runs several rounds in one app.
        world->service.clear_log();
        PendingCall call = home.driver().invoke(versions_page, "gray_update_check");
        auto dialog = home.next_dialog();
        EXPECT_TRUE(dialog && std::holds_alternative<framework::ConfirmDialog>(*dialog));
        // The failed expectation above does not leave the helper, so it returns by hand. Answering
        // a dialog that never opened would make no sense, and nullopt fails the caller's
        // comparison as well.
        if (!dialog) return std::nullopt;
        home.driver().answer_dialog({.confirmed = accept});
        return home.answer_of(call);
    }
    static inline GrayWorld* world = nullptr;
};

// All cases run in one app, so each also shows that the previous answer left nothing behind that
// blocks the next check.
TEST_F(GrayOffer, TheCheckRepliesWithoutAskingWhenThereIsNothingToInstall) {
    GrayHome home(*world, true);
    // The status word is matched exactly: "paused" is passed on, but "Paused" and a missing header
    // both become "no_update". An offer of 0.3.20 is no update either, while 0.3.21 with an empty
    // signature is refused before the user is asked.
    const std::pair<json, framework::headless::Reply> cases[] = {
        {offer_status_answer("paused"), replied(R"("paused")")},
        {offer_status_answer("awaiting_assignment"), replied(R"("awaiting_assignment")")},
        {offer_status_answer("Paused"), replied(R"("no_update")")},
        {{{"status", 204}}, replied(R"("no_update")")},
        {{{"status", 401}}, replied(R"("enrollment_invalid")")},
        {{{"status", 200}, {"json", GrayWorld::offer("0.3.20", world->signature)}}, replied(R"("no_update")")},
        {{{"status", 200}, {"json", GrayWorld::offer("0.3.21", "")}}, refused(rollout_failed_text)},
        {{{"status", 500}}, refused(rollout_failed_text)},
    };
    for (const auto& [check, reply] : cases) {
        SCOPED_TRACE(check.dump());
        world->script(check);
        world->service.clear_log();
        EXPECT_EQ(home.driver().call(versions_page, "gray_update_check", std::string("{}"), 30s), reply);
        EXPECT_FALSE(home.busy());
        // The list covers the app's whole life, so it being empty also rules out a dialog from an
        // earlier case.
        EXPECT_TRUE(home.driver().dialogs_shown().empty());
        const auto requests = world->service.requests();
        // This has to stop the test on failure, because the first request is indexed right after
        // it.
        ASSERT_EQ(requests.size(), 1u) << "the check alone";
        EXPECT_EQ(qm::testing::request_header(requests[0], "Authorization"), "Bearer " + enrollment_token);
        EXPECT_TRUE(home.enrolled()) << "a refused token leaves the enrollment in place";
    }
}

TEST_F(GrayOffer, ADeclinedOfferIsReportedOnceWhateverTheServiceAnswers) {
    GrayHome home(*world, true);
    // Accepted, refused, failed and cut off: the page gets "declined" for all four, and the single
    // report shows that a failed one is not sent again.
    const json report_answers[] = {{{"status", 204}}, {{"status", 409}}, {{"status", 500}}, {{"drop", true}}};
    for (const auto& report : report_answers) {
        SCOPED_TRACE(report.dump());
        world->script({{"status", 200}, {"json", GrayWorld::offer("0.3.21", world->signature)}}, report);
        EXPECT_EQ(check_and_answer(home, false), replied(R"("declined")"));
        EXPECT_EQ(world->reports(), std::vector<std::string>{"declined"});
        // The user is asked before anything is downloaded, so a declined offer must leave the
        // installer path untouched.
        EXPECT_EQ(world->requests_to(offer_installer_path("0.3.21")), 0u);
        EXPECT_FALSE(home.progress_window_open());
        EXPECT_FALSE(home.busy());
    }
}

TEST_F(GrayOffer, AStoppedRolloutInstallsNothing) {
    // The test keeps its own pointer to the clock it hands to the app, so it can read afterwards
    // how long the app slept.
    auto clock = std::make_shared<platform::FakeClock>();  // the verifying pause is slept on it
    GrayHome home(*world, true, clock);
    // The 409 answers the "installing" report, and that answer is what stops the update. By then
    // the installer has been fetched and verified, which is why one download is expected below.
    world->script({{"status", 200}, {"json", GrayWorld::offer("0.3.21", world->signature)}}, {{"status", 409}});
    EXPECT_EQ(check_and_answer(home, true), refused(rollout_stopped_text));
    EXPECT_EQ(world->requests_to(offer_installer_path("0.3.21")), 1u);
    EXPECT_EQ(world->reports(), std::vector<std::string>{"installing"}) << "no failed report after a stop";
    EXPECT_EQ(clock->slept(), 350ms) << "the verifying phase came before the report";
    EXPECT_FALSE(home.progress_window_open());
    EXPECT_FALSE(home.busy());
    // A late exit or launch would need the event loop to run, so it gets some time before the test
    // claims that neither happened.
    home.driver().pump_for(100ms);
    EXPECT_FALSE(home.driver().exited());
    EXPECT_FALSE(fs::exists(home.record_file())) << "the installer never ran";
}

TEST_F(GrayOffer, AFailedDownloadOrSignatureIsReportedFailedOnce) {
    struct Case {
        const char* what;
        std::string signature;
        json download;
        std::string_view text;
    };
    // The first two cases sign the correct bytes, so only the version in the signed comment can
    // fail: 0.3.22 against the offered 0.3.21, and no version at all. The last one delivers 1,000
    // of the 200,002 bytes.
    const Case cases[] = {
        {"a signature for another version", world->sign("version:0.3.22"), nullptr, gray_signature_failed_text},
        {"a signature without a signed version", world->sign("timestamp:1700000000"), nullptr,
         gray_signature_failed_text},
        {"the installer missing", world->signature, {{"status", 404}}, gray_download_failed_text},
        {"a body cut short", world->signature,
         {{"status", 200}, {"file", world->installer.string()}, {"close_after_bytes", 1000}},
         gray_download_failed_text},
    };
    GrayHome home(*world, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A 409 to the failed report changes nothing either.
        world->script({{"status", 200}, {"json", GrayWorld::offer("0.3.21", c.signature)}}, {{"status", 409}},
                      c.download);
        EXPECT_EQ(check_and_answer(home, true), refused(c.text));
        // "failed" stands alone: these updates break before the point where "installing" would be
        // reported. The 409 does not turn the reply into the stopped text either, as it does when
        // it answers "installing".
        EXPECT_EQ(world->reports(), std::vector<std::string>{"failed"});
        EXPECT_FALSE(home.progress_window_open());
        EXPECT_FALSE(home.busy());
    }
    EXPECT_FALSE(home.driver().exited());
    EXPECT_FALSE(fs::exists(home.record_file()));
}

TEST_F(GrayOffer, TheUpdateTaskAsksWithTheEnrollmentTokenFirst) {
    GrayHome home(*world, true);
    // The fixture's "paused" was scripted before the app started, so this one request is the
    // start-up check and it ended without a message.
    EXPECT_EQ(world->requests_to(api + "/check"), 1u) << "the quiet check at start-up";
    EXPECT_EQ(world->requests_to(stable_manifest), 0u);
    EXPECT_TRUE(home.driver().dialogs_shown().empty());

    // The menu shows texts where the page gets words. A 401 is the clearest difference:
    // gray_update_check replies "enrollment_invalid", but here the user sees the same failure text
    // as for a 503.
    const std::pair<json, std::string_view> cases[] = {
        {offer_status_answer("paused"), stable_update::no_gray_update_text},
        {{{"status", 200}, {"json", GrayWorld::offer("0.3.20", world->signature)}}, stable_update::no_gray_update_text},
        {{{"status", 401}}, rollout_failed_text},
        {{{"status", 503}}, rollout_failed_text},
    };
    for (const auto& [check, text] : cases) {
        SCOPED_TRACE(check.dump());
        world->script(check);
        world->service.clear_log();
        home.driver().click_menu("check-update");
        auto dialog = home.next_dialog();
        ASSERT_TRUE(dialog);
        const auto* message = std::get_if<framework::MessageDialog>(&*dialog);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->message, text);
        home.driver().answer_dialog({.confirmed = true});
        // The gate has to be free before the next round, since a click during a running version
        // operation is dropped.
        ASSERT_TRUE(home.idle());
        EXPECT_EQ(world->requests_to(api + "/check"), 1u);
        EXPECT_EQ(world->requests_to(stable_manifest), 0u) << "an enrolled device does not ask the stable channel";
        EXPECT_TRUE(home.enrolled());
    }

    // An offer found by the task goes through the same steps, with the same reports.
    world->script({{"status", 200}, {"json", GrayWorld::offer("0.3.21", world->signature)}}, {{"status", 409}});
    world->service.clear_log();
    home.driver().click_menu("check-update");
    ASSERT_TRUE(home.next_dialog());
    home.driver().answer_dialog({.confirmed = false});
    ASSERT_TRUE(home.idle());
    // Leaves time for a message that would follow the refused report, so the check of the last
    // dialog below means something.
    home.driver().pump_for(50ms);
    EXPECT_EQ(world->reports(), std::vector<std::string>{"declined"});
    EXPECT_EQ(std::get_if<framework::ConfirmDialog>(&home.driver().dialogs_shown().back()) != nullptr, true)
        << "no message after declining, even when the report was refused";
}

TEST_F(GrayOffer, ADeviceWithoutEnrollmentOrMachineIdentityStaysOnTheStableChannel) {
    GrayHome home(*world, false);
    // SetUp() cleared the log before the app started, so exactly one request shows that start-up
    // went straight to the stable channel.
    EXPECT_EQ(world->requests_to(stable_manifest), 1u) << "the quiet check at start-up";
    EXPECT_EQ(world->requests_to(api + "/check"), 0u);
    EXPECT_FALSE(fs::exists(*rollout_file_path(home.app(), machine_lock_file_name))) << "no lock was taken";
}

// The open question of the first check keeps the gate taken. A second call from the page is
// refused with a text, while a menu click during that time vanishes without a dialog.
TEST_F(GrayOffer, OneVersionOperationAtATime) {
    GrayHome home(*world, true);
    world->script({{"status", 200}, {"json", GrayWorld::offer("0.3.21", world->signature)}});
    world->service.clear_log();
    // invoke() returns while the operation is still waiting for the user; call() would wait for
    // the reply and never reach the second attempt.
    PendingCall first = home.driver().invoke(versions_page, "gray_update_check");
    ASSERT_TRUE(home.next_dialog());
    EXPECT_EQ(home.driver().call(versions_page, "gray_update_check"), refused(version_busy_text));
    home.driver().click_menu("check-update");  // dropped, not queued
    home.driver().answer_dialog({.confirmed = false});
    EXPECT_EQ(home.answer_of(first), replied(R"("declined")"));
    // A queued click would start its own check now that the gate is free. After this pause, one
    // check and one dialog prove that it was dropped.
    home.driver().pump_for(100ms);
    EXPECT_EQ(world->requests_to(api + "/check"), 1u);
    EXPECT_EQ(home.driver().dialogs_shown().size(), 1u);
}

}  // namespace
}  // namespace qm::gray_update
