// The update task of an update-capable build against the update-service
// stand-in: one operation at a time, which messages a check shows and when,
// the confirmation, and what an accepted offer goes through.

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "main/setup.h"
#include "platform/files.h"
#include "platform/process_state.h"
#include "stable_update/stable_channel.h"
#include "stable_update/update_flow.h"
#include "update_fixture.h"

namespace qm::stable_update {
namespace {

using namespace std::chrono_literals;
using testing::message_of;
using testing::UpdateHome;
using testing::UpdateWorld;
using nlohmann::json;
namespace fs = std::filesystem;

// A SHA-256 digest is 32 bytes, which gives 64 lower-case hex digits. The buffer holds 65
// characters, because sodium_bin2hex also writes the closing NUL, and the returned string ends
// there.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// The world is built once for the suite, so its script and request log outlive a single test,
// while each test makes its own UpdateHome. Request counts therefore mean something only relative
// to the last clear_log.
class UpdateTaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world = new UpdateWorld(); }
    static void TearDownTestSuite() { delete world; }
    // Takes away whatever the previous test scripted. An offer left over from it would otherwise
    // meet the setup hook's check of the next home, before that test has set anything up.
    void SetUp() override {
        world->script({{"status", 204}});
        world->service->clear_log();
    }

    // Started with nothing to offer: the quiet check of the setup hook ends unseen.
    static void start_quietly(UpdateHome& home) {
        world->script({{"status", 204}});
        world->service->clear_log();
        home.home().mark_runtime_present();
        home.home().start();
        ASSERT_TRUE(home.idle());
        // The log was cleared just before the start, so the one request can only come from the
        // setup hook. It stays in the log: a test that counts manifest requests later has to clear
        // the log first.
        ASSERT_EQ(world->requests_to(testing::kManifestPath), 1u) << "the setup hook checks once";
        EXPECT_TRUE(home.driver().dialogs_shown().empty());
    }

    // Static because the suite's set-up and tear-down are static functions and run without a
    // fixture object.
    static inline UpdateWorld* world = nullptr;
};

TEST_F(UpdateTaskTest, AQuietCheckShowsNothingUnlessItHasSomethingToOffer) {
    UpdateHome home(*world);
    start_quietly(home);
    // Four ways to end without an offer: nothing published, a version that is not newer, a failing
    // service, and a newer version behind a plain http address. Only the first two mean that the
    // app is up to date, yet a quiet check has to treat all four alike.
    const json quiet_outcomes[] = {
        {{"status", 204}},
        {{"status", 200}, {"json", UpdateWorld::manifest("0.3.20", UpdateWorld::url("/x/Quillmar_0.3.20_windows-x64.exe"), "s")}},
        {{"status", 500}},
        {{"status", 200}, {"json", UpdateWorld::manifest("0.3.21", "http://releases.pelda.example/x", "s")}},
    };
    // One home goes through all the rows, and its list of shown dialogs is never emptied here, so
    // a dialog from an earlier row would still be noticed in a later one. Waiting for idle in each
    // round matters too: a start during a running operation is dropped, and its row would test
    // nothing.
    for (const auto& latest : quiet_outcomes) {
        world->script(latest);
        start_update_task(home.app(), false);
        ASSERT_TRUE(home.idle()) << latest;
        EXPECT_TRUE(home.driver().dialogs_shown().empty()) << latest;
    }
}

TEST_F(UpdateTaskTest, AnInteractiveCheckTellsWhatItFound) {
    const std::string installer_url = UpdateWorld::url(std::string("/quillmar/desktop/") + testing::kInstaller);
    // Each row pairs an answer of the service with the text the user must see. The mismatch rows
    // carry a 0.3.21 manifest whose address nearly fits: a trailing slash, a small q in the file
    // name, or a file named for 0.3.22. The 0.3.20-beta.1 row counts as up to date because a
    // pre-release sorts before its release.
    const std::pair<json, std::string_view> cases[] = {
        {{{"status", 204}}, up_to_date_text},
        {{{"status", 200}, {"json", UpdateWorld::manifest("0.3.20", installer_url, world->signature)}}, up_to_date_text},
        {{{"status", 200}, {"json", UpdateWorld::manifest("0.3.20-beta.1", installer_url, world->signature)}},
         up_to_date_text},
        {{{"status", 503}}, check_failed_text},
        {{{"status", 200}, {"body", "not json"}}, check_failed_text},
        {{{"status", 200},
          {"json", UpdateWorld::manifest("0.3.21", "http://releases.pelda.example/quillmar/desktop/Quillmar_0.3.21_windows-x64.exe",
                                         world->signature)}},
         insecure_download_text},
        {{{"status", 200}, {"json", UpdateWorld::manifest("0.3.21", installer_url + "/", world->signature)}},
         installer_mismatch_text},
        {{{"status", 200},
          {"json", UpdateWorld::manifest("0.3.21", UpdateWorld::url("/quillmar/desktop/quillmar_0.3.21_windows-x64.exe"),
                                         world->signature)}},
         installer_mismatch_text},
        {{{"status", 200},
          {"json", UpdateWorld::manifest("0.3.21", UpdateWorld::url("/quillmar/desktop/Quillmar_0.3.22_windows-x64.exe"),
                                         world->signature)}},
         installer_mismatch_text},
        {{{"status", 200}, {"json", {{"version", "0.3.21"}, {"url", installer_url}, {"signature", world->signature}}}},
         installer_mismatch_text},  // the single-download form names no entry for this build
    };
    UpdateHome home(*world);
    start_quietly(home);
    for (const auto& [latest, text] : cases) {
        world->script(latest);
        // Cleared per row, so that the zero installer requests expected below speak for this row
        // alone.
        world->service->clear_log();
        home.driver().click_menu("check-update");
        auto dialog = home.next_dialog();
        ASSERT_TRUE(dialog) << latest;
        // An offer would arrive as a ConfirmDialog, for which get_if gives null. The check must
        // stop the test there, since the next lines read through the pointer.
        const auto* message = std::get_if<framework::MessageDialog>(&*dialog);
        ASSERT_NE(message, nullptr) << "a message with one button: " << latest;
        EXPECT_EQ(message->message, text) << latest;
        EXPECT_EQ(message->title, "Quillmar 更新");
        EXPECT_EQ(message->parent, "welcome");
        // The operation lasts until its message is answered. Without the answer and the wait for
        // idle, the next row's click would fall into a running operation and be dropped.
        home.driver().answer_dialog({.confirmed = true});
        ASSERT_TRUE(home.idle());
        EXPECT_EQ(world->requests_to(std::string("/quillmar/desktop/") + testing::kInstaller), 0u)
            << "nothing is downloaded for " << latest;
        EXPECT_TRUE(home.progress_windows().empty());
    }
}

// The key text cannot be parsed, so the check fails before any request is made. That is why
// start_quietly is not used here: it insists on one manifest request. The setup hook's quiet check
// swallows the failure, and only the check from the menu tells the user.
TEST_F(UpdateTaskTest, AnUpdaterThatCannotBeBuiltSendsTheUserToTheDownloadPage) {
    UpdateHome home(*world, UpdateHome::standin_launcher(), std::string("not a minisign key"));
    home.home().mark_runtime_present();
    home.home().start();
    ASSERT_TRUE(home.idle());
    EXPECT_TRUE(home.driver().dialogs_shown().empty());
    EXPECT_EQ(world->requests_to(testing::kManifestPath), 0u);
    home.driver().click_menu("check-update");
    auto dialog = home.next_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(message_of(*dialog), updater_unavailable_text);
}

TEST_F(UpdateTaskTest, OneOperationAtATime) {
    UpdateHome home(*world);
    start_quietly(home);
    // The delay holds the first check open for 400 ms while the other starts arrive. With an
    // immediate answer the first could end early, and a later start would then rightly run.
    world->script({{"status", 204}, {"delay_ms", 400}});
    world->service->clear_log();
    home.driver().click_menu("check-update");
    home.driver().click_menu("check-update");
    // The quiet start goes through the same gate as the menu's, so it is dropped as well.
    start_update_task(home.app(), false);
    ASSERT_TRUE(home.next_dialog());
    home.driver().answer_dialog({.confirmed = true});
    ASSERT_TRUE(home.idle());
    EXPECT_EQ(world->requests_to(testing::kManifestPath), 1u) << "the later starts were dropped, not queued";
    EXPECT_EQ(home.driver().dialogs_shown().size(), 1u);

    home.driver().click_menu("check-update");
    ASSERT_TRUE(home.next_dialog()) << "a new start runs once the first has ended";
    home.driver().answer_dialog({.confirmed = true});
    ASSERT_TRUE(home.idle());
    // The log was not cleared in between: one request from the first round and one from this click
    // make two.
    EXPECT_EQ(world->requests_to(testing::kManifestPath), 2u);
}

TEST_F(UpdateTaskTest, ADeclinedOfferChangesNothing) {
    UpdateHome home(*world);
    start_quietly(home);
    world->offer();
    start_update_task(home.app(), false);  // a quiet check still asks about an offer
    auto dialog = home.next_dialog();
    ASSERT_TRUE(dialog);
    // The offer is the dialog with two buttons, unlike the one-button messages of the interactive
    // check.
    const auto* question = std::get_if<framework::ConfirmDialog>(&*dialog);
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->message, "下载并安装 Quillmar 0.3.21？\n\n安装后 App 会自动重启，本机正在进行的对话会中断。");
    EXPECT_EQ(question->ok_label, "更新并重启");
    EXPECT_EQ(question->cancel_label, "稍后");
    EXPECT_EQ(question->title, "Quillmar 更新");
    home.driver().answer_dialog({.confirmed = false});
    ASSERT_TRUE(home.idle());
    // Gives a message posted late the time to appear. Counting the dialogs at once could pass
    // before a wrong one is shown.
    home.driver().pump_for(50ms);
    EXPECT_EQ(home.driver().dialogs_shown().size(), 1u) << "no message after declining";
    EXPECT_TRUE(home.progress_windows().empty());
    EXPECT_EQ(world->requests_to(std::string("/quillmar/desktop/") + testing::kInstaller), 0u);
    EXPECT_FALSE(home.driver().exited());
    // The record tells what the installer was started with, so its absence shows that nothing was
    // launched.
    EXPECT_FALSE(fs::exists(home.record_file()));
}

TEST_F(UpdateTaskTest, AnInstallerThatFailsItsSignatureIsNeverInstalled) {
    // Both texts are signed by the world itself, and they differ in what they say about the
    // version. The offer is for 0.3.21: the first text names 0.3.22, the second names no version
    // at all.
    const std::pair<std::string, std::string> signatures[] = {
        {"another signed version", world->sign("version:0.3.22")},
        {"no signed version", world->sign("timestamp:1700000000")},
    };
    for (const auto& [name, signature] : signatures) {
        // A new home for each signature, so that the dialogs, windows and record file of one round
        // cannot stand in for those of the other.
        UpdateHome home(*world);
        start_quietly(home);
        world->script({{"status", 200},
                       {"json", UpdateWorld::manifest("0.3.21", UpdateWorld::url(std::string("/quillmar/desktop/") +
                                                                                  testing::kInstaller),
                                                      signature)}});
        home.driver().click_menu("check-update");
        // The first dialog is the offer itself: the signature is not found wanting until the user
        // has accepted, so the failure arrives as a second dialog.
        ASSERT_TRUE(home.next_dialog()) << name;
        home.driver().answer_dialog({.confirmed = true});
        auto failure = home.next_dialog();
        ASSERT_TRUE(failure) << name;
        EXPECT_EQ(message_of(*failure), download_failed_text) << name;
        // Looked at while the failure message is still unanswered, which is what proves the order.
        EXPECT_TRUE(home.progress_windows().empty()) << "the progress window is gone before the message";
        home.driver().answer_dialog({.confirmed = true});
        ASSERT_TRUE(home.idle());
        EXPECT_FALSE(fs::exists(home.record_file())) << name;
        EXPECT_FALSE(home.driver().exited());
    }
}

// The stable channel, which holds the main thread once the download has
// failed: from then on, until the flow returns (or a bound passes), nothing
// posted to the main thread runs. A close that was only posted is still
// waiting when the flow returns; the flow's own close waits for the bound.
class MainHeldAfterFailure final : public OfferChannel {
public:
    // The flag is held by reference and must outlive both the channel and the task posted by
    // report_failed. The task captures the flag and not the channel, so it may still be running
    // when the channel is gone.
    MainHeldAfterFailure(const framework::App& app, std::atomic<bool>& returned) : app_(app), returned_(returned) {}
    std::expected<std::string, std::string> download(const updater::Update& update,
                                                     update_progress::ProgressWindowState& progress,
                                                     const std::function<void()>& body_complete) override {
        // The real channel does the download, so the failure comes from the real signature check
        // and not from a made-up error.
        return stable_.download(update, progress, body_complete);
    }
    // The real report goes first. The blocking task is posted after it, so whatever the flow posts
    // from here on queues behind that task.
    void report_failed(const updater::Update& update) override {
        stable_.report_failed(update);
        (void)app_.run_on_main_thread([&returned = returned_] {
            // The bound is needed because the flow may be waiting for its window to close, which
            // takes the main thread, while this loop waits for the flow to return. Without it the
            // two would wait for each other for ever.
            const auto end = std::chrono::steady_clock::now() + 500ms;
            while (!returned && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        });
    }

private:
    framework::App app_;
    std::atomic<bool>& returned_;
    StableChannel stable_;
};

// The flow's promise that its progress window is gone when it returns, read
// on the flow's own thread as it returns.
TEST_F(UpdateTaskTest, AFailedInstallReturnsOnceItsProgressWindowIsGone) {
    UpdateHome home(*world);
    start_quietly(home);
    // The download waits a little, so that the window is seen open first.
    world->script({{"status", 200},
                   {"json", UpdateWorld::manifest("0.3.21", UpdateWorld::url(std::string("/quillmar/desktop/") +
                                                                              testing::kInstaller),
                                                  world->sign("version:0.3.22"))}},
                  {{"status", 200}, {"file", world->installer_file().string()}, {"delay_ms", 300}});
    // Answered before the flow even starts, because the main thread will be busy in the loop below
    // and does not stop to answer the offer.
    home.driver().answer_dialog({.confirmed = true});
    // The flow's thread writes the outcome and the window labels as plain variables. They are read
    // only after the join, and the atomic flag is the one value both threads use meanwhile.
    std::atomic<bool> returned = false;
    std::expected<InstallOutcome, std::string> outcome;
    std::vector<std::string> windows_on_return;
    // Calls the check and the install directly instead of starting the update task, because the
    // moment at which the install returns has to be seen from its own thread.
    std::thread flow([&] {
        auto found = check_stable_update(home.app());
        // Two questions in one: whether the check succeeded, and whether it found an update.
        if (found && *found) {
            MainHeldAfterFailure channel(home.app(), returned);
            outcome = install_offered_update(home.app(), **found, channel);
            // Read before the flag is set, so the main thread may still be held. A window whose
            // close was merely posted would still be listed here.
            windows_on_return = home.app().window_labels();
        } else {
            outcome = std::unexpected(std::string("nothing offered"));
        }
        // Set last and on both branches, since the held main thread and the waiting loop below
        // both look for it.
        returned = true;
    });
    bool opened = false;
    const bool ended = home.home().until([&] {
        // Remembers that a window was seen. By the time the flow returns the window is gone, so
        // looking only at the end would find nothing.
        opened = opened || !home.progress_windows().empty();
        return returned.load();
    });
    // Joined before the first ASSERT, which may leave the test: destroying a thread that is still
    // joinable ends the whole program.
    flow.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(opened) << "the flow opened its progress window";
    // A default outcome holds a value and not an error, so this also shows that the flow really
    // wrote its result.
    EXPECT_EQ(outcome, std::unexpected(std::string(download_failed_text)));
    for (const auto& label : windows_on_return) EXPECT_FALSE(label.starts_with("update-progress-")) << label;
    EXPECT_EQ(home.driver().dialogs_shown().size(), 1u) << "only the offer; the caller tells the failure";
}

TEST_F(UpdateTaskTest, AnAcceptedOfferIsDownloadedVerifiedAndHandedToTheInstaller) {
    // The verifying pause sleeps on this clock until the test moves it.
    auto clock = std::make_shared<platform::FakeClock>(platform::FakeClock::SleepMode::block);
    UpdateHome home(*world, UpdateHome::standin_launcher(), std::nullopt, clock);
    start_quietly(home);
    // The download waits a little, so that the page can load first.
    world->script({{"status", 200},
                   {"json", UpdateWorld::manifest("0.3.21", UpdateWorld::url(std::string("/quillmar/desktop/") +
                                                                              testing::kInstaller),
                                                  world->sign("version:0.3.21", true))}},
                  {{"status", 200}, {"file", world->installer_file().string()}, {"delay_ms", 300}, {"piece_bytes", 65536}});
    home.driver().click_menu("check-update");
    ASSERT_TRUE(home.next_dialog());
    home.driver().answer_dialog({.confirmed = true});
    ASSERT_TRUE(home.home().until([&] { return !home.progress_windows().empty(); }));
    const std::string label = home.progress_windows().front();
    home.driver().finish_load(label);
    EXPECT_TRUE(home.driver().window(label)->visible);
    // One sleeper means that the download is over and the flow has reached its pause. The clock is
    // moved only then, so that the step falls within the pause and not before it.
    ASSERT_TRUE(home.home().until([&] { return clock->sleepers() == 1; })) << "the verifying pause never began";
    // The rest of the flow (installing, the hand-over, the exit and with it
    // the window's close) runs while the main thread looks at nothing: what
    // the window was given is read once it has closed, not on a look that
    // can come too late.
    clock->advance(350ms);
    // This wait leaves the main thread's queue alone, unlike the wait on the home in the next
    // line, which lets the exit take effect.
    ASSERT_TRUE(platform::testing::until([&] { return !home.gate().busy->load(); })) << "the flow never ended";
    ASSERT_TRUE(home.home().until([&] { return home.driver().exited(); }));
    EXPECT_EQ(home.driver().exit_code(), 0);
    // The fake clock adds up the time slept, so the figure is exact and does not depend on the
    // speed of the machine.
    EXPECT_EQ(clock->slept(), 350ms) << "the verifying phase stays at least 350 ms";
    EXPECT_FALSE(home.driver().window(label).has_value()) << "the progress window outlived the exit";
    // The scripts can be read after the window has closed because the driver keeps them. Other
    // windows may have closed too, hence the choice by label.
    std::vector<std::string> pushed;
    for (auto& closed : home.driver().take_closed_window_scripts())
        if (closed.label == label) pushed = std::move(closed.evaluated);

    std::vector<std::string> phases;
    for (const auto& script : pushed) {
        // Cuts the JSON out from between the first equals sign and ";window.". In
        // a={"x":1};window.b the sign is at 1 and the end mark at 9, so 9 - 1 - 1 = 7 characters
        // are taken from position 2.
        const auto object = json::parse(script.substr(script.find('=') + 1, script.find(";window.") - script.find('=') - 1));
        // Repeats in a row count once: downloading, downloading, verifying becomes two entries. A
        // phase that came back later would be added again and fail the comparison below.
        if (phases.empty() || phases.back() != object["phase"]) phases.push_back(object["phase"]);
        EXPECT_EQ(object["version"], "0.3.21");
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "installing"}));

    // The installer runs as a process of its own, so its record can appear after the app has
    // already exited.
    ASSERT_TRUE(home.home().until([&] { return fs::exists(home.record_file()); }));
    const auto record = json::parse(qm::testing::read_file(home.record_file()));
    EXPECT_EQ(record["sha256"], sha256_hex(world->payload));
    EXPECT_EQ(record["size"], world->payload.size());
    // The path is the only entry: the installer is started without arguments.
    ASSERT_EQ(record["argv"].size(), 1u);
    const fs::path installer = record["argv"][0].get<std::string>();
    EXPECT_EQ(installer.filename(), testing::kInstaller);
    // The file lies in a folder of its own under tmp, two levels below it when counted from the
    // file name. Both the file and that folder are open to their owner alone, as the two modes
    // below say.
    EXPECT_EQ(installer.parent_path().parent_path(), home.home().root() / "tmp");
    EXPECT_EQ(record["fileMode"], "0o600");
    EXPECT_EQ(record["folderMode"], "0o700");
    EXPECT_EQ(record["letRun"], true) << "what the installer starts would be ended as the app exits";
    EXPECT_EQ(qm::testing::read_file(installer), world->payload) << "the installer got the exact bytes";
    // The installer runs on by itself once handed over: the test waits for its end.
    const auto installer_runs = [&installer] {
        // Looks for the path anywhere in a command line, so it is found even when an interpreter
        // comes first. Entries that are not processes, or processes that have just ended, cannot
        // be read and count as empty.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string line = qm::platform::read_file(entry.path() / "cmdline", 64 * 1024).value_or("");
            if (line.find(installer.string()) != std::string::npos) return true;
        }
        return false;
    };
    // A process that carries this test's mark and still runs at its end would be killed and
    // reported as a failure by the leftover guard in the test main.
    EXPECT_TRUE(home.home().until([&] { return !installer_runs(); })) << "the installer never ended";
    // The lock taken here lasts to the end of the whole expression, so the value is compared while
    // still under it.
    EXPECT_EQ(home.gate().stopped_services.lock().operator*(), services_backend_not_running);
}

}  // namespace
}  // namespace qm::stable_update
