// The local server's status object in its states, and the status and step
// events.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "bring_up/local_home.h"
#include "reach/tailscale_standin.h"
#include "shell/local_server_status.h"
#include "shell/shell_state.h"
#include "shell_app.h"

namespace qm::shell::testing {
namespace {

// Starts the app on a fake clock that the test also holds, so a test can move the time the app
// reads. Most tests write the saved state or set a phase, ask for the status as a window would,
// and compare that answer with the event sent to the windows. The members are set up in the order
// written, so the clock must stay above the shell that is built from it.
struct Status : ::testing::Test {
    std::shared_ptr<platform::FakeClock> app_clock =
        std::make_shared<platform::FakeClock>(platform::FakeClock::SleepMode::advance, 1'700'000'000'000);
    platform::FakeClock& clock = *app_clock;
    ShellApp shell{app_clock};
    void SetUp() override { shell.start(); }

    // Writes the whole file behind the app's back after start-up. The tests count on the next
    // status reading it afresh, and on keys left out of the text being absent rather than kept
    // from an earlier save.
    void save_state(const std::string& json) { qm::testing::write_file(shell.state_dir() / "local-server.json", json); }
    // The status as the welcome window (opened by start-up) gets it.
    nlohmann::json status() {
        const Reply reply = shell.call("welcome", "local_server_status");
        EXPECT_TRUE(reply.ok) << reply.json;
        // With false as the last argument, text that is no JSON gives a discarded value instead of
        // an exception from the parser. The check above doesn't stop the helper, so an error reply
        // gets here too.
        return nlohmann::json::parse(reply.json, nullptr, false);
    }
    // Spliced unescaped into the expected JSON text, so it works only for a path without quotes or
    // backslashes.
    std::string data() const { return shell.data_dir().string(); }
};

// The reply is compared as text, and the JSON library writes object keys in sorted order, so a new
// key has to be put in its alphabetical place here. Keys that exist only in some states, such as
// "work" and "heldElsewhere", must be absent, not null.
TEST_F(Status, NothingSavedAndNothingStarted) {
    EXPECT_EQ(shell.call("welcome", "local_server_status"),
              answered(R"({"awake":false,"backTo":null,)"
                       R"("backups":{"copyTo":null,"files":[],"nightly":true,"problem":null},)"
                       R"("bundled":false,"claim":null,"dir":")" +
                       data() +
                       R"(","eraseTo":null,"erased":null,)"
                       R"("held":false,"heldUntil":null,"installed":"none","owner":false,"phase":"off",)"
                       R"("publicUrl":null,"reach":false,"run":false,"serving":false,"systemName":"ada",)"
                       R"("tailnetDown":false,"url":null,"usage":false,"version":"0.3.20"})"));
}

// The answer isn't a copy of the file: installed turns from true into the word "app", and a saved
// owner name, even with a null email, comes out as owner true without the name itself.
TEST_F(Status, SavedStateAsTheFileHasIt) {
    save_state(R"({"installed": true, "run": false, "held": true, "heldUntil": 1700000123456,
                   "url": "http://127.0.0.1:5000", "nightly": false, "copyTo": "/mnt/usb",
                   "erased": "/old/erased-1600000000", "ownerName": "Ada", "ownerEmail": null,
                   "publicUrl": null, "reachPort": null})");
    const auto s = status();
    EXPECT_EQ(s["installed"], "app");
    EXPECT_EQ(s["owner"], true);
    EXPECT_EQ(s["run"], false);
    EXPECT_EQ(s["held"], true);
    EXPECT_EQ(s["heldUntil"], 1'700'000'123'456u);
    EXPECT_EQ(s["erased"], "/old/erased-1600000000");
    EXPECT_EQ(s["backups"], nlohmann::json::parse(
                                R"({"copyTo":"/mnt/usb","files":[],"nightly":false,"problem":null})"));
    // Where an erase started now would put the home.
    EXPECT_EQ(s["eraseTo"], (shell.data_dir() / "erased-1700000000").string());
    // The folder's suffix is the clock in whole seconds, taken at each ask: 1700000000000 ms plus
    // 2500 is 1700000002500 ms, which gives 1700000002 with the half second dropped.
    clock.advance(std::chrono::milliseconds(2500));
    EXPECT_EQ(status()["eraseTo"], (shell.data_dir() / "erased-1700000002").string());
}

TEST_F(Status, TheUrlShowsOnlyWhileRunning) {
    using bring_up::HomePhase;
    struct Case {
        HomePhase phase;
        const char* word;
        bool url_saved;
        nlohmann::json url;
    };
    // Running is the only phase that shows the saved address, and with none saved it shows null as
    // well. No two neighbouring rows have the same phase, so every step of the loop is a real
    // change of phase.
    const Case cases[] = {
        {HomePhase::starting, "starting", true, nullptr}, {HomePhase::running, "running", true, "http://127.0.0.1:5000"},
        {HomePhase::failing, "failing", true, nullptr},   {HomePhase::stopped, "stopped", true, nullptr},
        {HomePhase::off, "off", true, nullptr},           {HomePhase::running, "running", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.word << (c.url_saved ? " with url" : " without url"));
        // Saved before the phase is set, because setting the phase sends the event at once and the
        // event already carries the url.
        save_state(c.url_saved ? R"({"installed":true,"run":true,"url":"http://127.0.0.1:5000"})"
                               : R"({"installed":true,"run":true})");
        const std::size_t before = shell.payloads("local-server://status").size();
        bring_up::set_home_phase(*shell.app, c.phase);
        EXPECT_EQ(bring_up::home_phase(*shell.app), c.phase);
        const auto events = shell.payloads("local-server://status");
        // One change of phase sends exactly one event. This has to stop the test on failure, since
        // back() on an empty list is undefined.
        ASSERT_EQ(events.size(), before + 1);
        const nlohmann::json& pushed = events.back();
        EXPECT_EQ(pushed["phase"], c.word);
        EXPECT_EQ(pushed["url"], c.url);
        EXPECT_EQ(pushed, status()) << "the event carries what the command answers";
    }
}

// Another program runs a backend from the same folder: a real process holds
// the folder's lock. Only a failing home says so, and this program's own
// lock is not another's.
TEST_F(Status, AFailingHomeSaysWhenAnotherProgramHoldsItsFolder) {
    using bring_up::HomePhase;
    const fs::path lock_file = shell.data_dir() / "backend.lock";
    qm::testing::write_file(lock_file, "");
    save_state(R"({"installed":true,"run":true})");

    platform::Command holder(QM_CHILD_PROBE);
    holder.args({"lock", lock_file.string()});
    // The two pipes steer the child: its output tells when it has the lock, and its input, while
    // open, keeps it alive and holding.
    holder.stdin_to(platform::Stdio::pipe()).stdout_to(platform::Stdio::pipe());
    auto child = platform::spawn(holder);
    ASSERT_TRUE(child.has_value()) << child.error();
    platform::UniqueFd input = child->take_stdin();
    platform::LineReader lines(child->take_stdout(), 64);
    // Waits until the child reports the lock. Without this the first row could ask before the lock
    // is taken and find the folder free.
    ASSERT_EQ(lines.next().value(), std::optional<std::string>("locked"));

    struct Case {
        HomePhase phase;
        bool child_holds;
        bool said;
    };
    // Rows with the child holding must come first, for the child is let go once and never started
    // again. In the later rows the file is still locked, but by this program, so a failing home
    // must not blame another.
    const Case cases[] = {
        {HomePhase::failing, true, true},   {HomePhase::stopped, true, false},  {HomePhase::running, true, false},
        {HomePhase::starting, true, false}, {HomePhase::failing, false, false}, {HomePhase::stopped, false, false},
    };
    // Declared outside the loop so that the lock, once taken, stays held through all the remaining
    // rows.
    std::optional<platform::FileLock> own;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << places::phase_word(c.phase) << (c.child_holds ? ", held by another" : ", not held"));
        // Runs once, at the first row without the child: resetting the input makes the condition
        // false from then on. Closing the pipe ends the child, and waiting for its exit ensures
        // its lock is gone before this program tries for it.
        if (!c.child_holds && input) {
            input.reset();
            ASSERT_TRUE(child->wait()->success());
            // This program's own hold on the folder is no other program's.
            auto taken = platform::FileLock::try_lock(lock_file);
            ASSERT_TRUE(taken.has_value()) << taken.error().text;
            own.emplace(std::move(*taken));
        }
        bring_up::set_home_phase(*shell.app, c.phase);
        const auto s = status();
        EXPECT_EQ(s.contains("heldElsewhere"), c.said);
        // The key is left out when there is nothing to say, and reading a missing key of a const
        // JSON object is undefined, so it is read only where expected.
        if (c.said) {
            EXPECT_EQ(s["heldElsewhere"], true);
        }
        EXPECT_EQ(shell.payloads("local-server://status").back(), s) << "the event carries what the command answers";
    }
}

// The kernel's table as this program reads it, from a table of the test's
// own making: as long as the locks every local user holds, read to the first
// line that answers, each line no longer than a line of it can be.
TEST_F(Status, TheLocksTableIsReadLineByLineToTheFirstHoldOfAnother) {
    const fs::path lock_file = shell.data_dir() / "backend.lock";
    qm::testing::write_file(lock_file, "");
    struct stat file {};
    ASSERT_EQ(::lstat(lock_file.c_str(), &file), 0);
    char id[64];
    // The table names a file by device and inode: major and minor in hex with at least two digits,
    // then the inode in decimal. Device 8, 1 with inode 42 reads 08:01:42.
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", ::major(file.st_dev), ::minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    const std::string other = std::string("7: FLOCK  ADVISORY  WRITE 4242 ") + id + " 0 EOF\n";
    const std::string own = "7: FLOCK  ADVISORY  WRITE " + std::to_string(::getpid()) + " " + id + " 0 EOF\n";
    std::string many;
    // Each line is 45 to 50 bytes, so the 120,000 come to 5,888,890 bytes, above the 5,242,880
    // checked next.
    for (int n = 0; n < 120'000; ++n) many += "1: FLOCK  ADVISORY  WRITE 4243 08:01:" + std::to_string(n) + " 0 EOF\n";
    ASSERT_GT(many.size(), std::size_t{5} << 20) << "more than a whole-table cap would take";
    const std::string long_line = "9: POSIX  ADVISORY  WRITE 4244 " + std::string(locks_line_cap, 'x') + "\n";
    struct Case {
        const char* name;
        std::string table;
        bool held;
    };
    // The two overlong rows belong together: a line past the cap must be skipped to its end, so
    // that a good line after it still counts, while matching text further inside it is not
    // mistaken for a line of its own.
    const Case cases[] = {
        {"another program's flock", other, true},
        {"after the many locks of others", many + other, true},
        {"this program's own", own, false},
        {"a waiter for it", std::string("7: -> FLOCK  ADVISORY  WRITE 4242 ") + id + " 0 EOF\n", false},
        {"a lock of another kind", std::string("7: POSIX  ADVISORY  WRITE 4242 ") + id + " 0 EOF\n", false},
        {"after a line longer than any", long_line + other, true},
        {"inside a line longer than any", std::string(locks_line_cap, ' ') + other, false},
        {"on the last line, without its line feed", many + other.substr(0, other.size() - 1), true},
        {"none", "", false},
    };
    const fs::path table = shell.root / "locks";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qm::testing::write_file(table, c.table);
        EXPECT_EQ(lock_held_elsewhere(lock_file, table), c.held);
    }
    // A table that can't be opened counts as no hold by another.
    EXPECT_FALSE(lock_held_elsewhere(lock_file, shell.root / "no-such-table"));

    // Where the table lists the file under another device number than the
    // file reports (a btrfs subvolume), the file itself answers; a hold the
    // table names as this program's own is never another's.
    char other_device[32];
    // Both numbers differ from what the file reports, so the inode alone can tie a line to it.
    std::snprintf(other_device, sizeof other_device, "%02x:%02x", ::major(file.st_dev) + 1, ::minor(file.st_dev) + 7);
    const std::string inode = std::to_string(static_cast<unsigned long long>(file.st_ino));
    const auto line_of = [&](long pid) {
        return "7: FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " " + other_device + ":" + inode + " 0 EOF\n";
    };
    struct DeviceCase {
        const char* name;
        std::string table;
        bool file_held;  // the flock is taken, on a description of its own
        bool held;
    };
    // A foreign line counts only if the file also proves to be locked. A line of this program's
    // own settles it as not another's, even beside a foreign one, and without a line of the inode
    // a locked file is not enough.
    const DeviceCase device_cases[] = {
        {"another's, under another device number, and taken", many + line_of(4242), true, true},
        {"another's, under another device number, since let go", line_of(4242), false, false},
        {"this program's own, under another device number", line_of(::getpid()), true, false},
        {"this program's own beside another's line", line_of(::getpid()) + line_of(4242), true, false},
        {"no line of that inode", many, true, false},
    };
    for (const DeviceCase& c : device_cases) {
        SCOPED_TRACE(c.name);
        qm::testing::write_file(table, c.table);
        std::optional<platform::FileLock> taken;
        if (c.file_held) {
            // This same process can play the other holder, because flock locks belong to the open
            // file description: a second open of the file conflicts with this one.
            auto lock = platform::FileLock::try_lock(lock_file);
            ASSERT_TRUE(lock.has_value()) << lock.error().text;
            taken.emplace(std::move(*lock));
        }
        EXPECT_EQ(lock_held_elsewhere(lock_file, table), c.held);
        // Asking never keeps the lock: it can be taken again at once.
        taken.reset();
        // The row's own lock had to be dropped first or this would fail. The new one ends with the
        // loop body, leaving the file free for the next row.
        auto again = platform::FileLock::try_lock(lock_file);
        EXPECT_TRUE(again.has_value());
    }
}

// A window opened during work learns of it from the status, which names the
// work only while it runs; its beginning and its end are sent to every window.
TEST_F(Status, TheWorkInProgressIsNamedWhileItRunsAndSentWhenItBeginsAndEnds) {
    using bring_up::HomeWork;
    struct Case {
        HomeWork work;
        const char* word;
    };
    const Case cases[] = {
        {HomeWork::backup, "backup"}, {HomeWork::restore, "restore"}, {HomeWork::export_home, "export"},
        {HomeWork::import_home, "import"}, {HomeWork::erase, "erase"}, {HomeWork::setup, "setup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const std::size_t sent_before = shell.payloads("local-server://status").size();
        {
            // The claim lasts as long as this object. The inner block ends it, so the checks after
            // the brace see the home with the work over.
            auto claimed = bring_up::claim_home_for_work(*shell.app, c.work, std::nullopt);
            ASSERT_TRUE(claimed.has_value()) << claimed.error().text;
            EXPECT_EQ(status()["work"], c.word);
            const auto sent = shell.payloads("local-server://status");
            ASSERT_GT(sent.size(), sent_before) << "its beginning is sent";
            EXPECT_EQ(sent.back()["work"], c.word);
        }
        EXPECT_FALSE(status().contains("work"));
        const auto sent = shell.payloads("local-server://status");
        // The last event seen inside the block named the work, so a last event without it must
        // have been sent since.
        EXPECT_FALSE(sent.back().contains("work")) << "its end is sent";
    }
}

// The runtime is looked for at each ask, so a file placed after start-up is noticed without a
// restart.
TEST_F(Status, BundledWhenTheRuntimeIsInTheResources) {
    EXPECT_EQ(status()["bundled"], false);
    shell.place_runtime_file();
    EXPECT_EQ(status()["bundled"], true);
}

TEST_F(Status, BackupsAreListedNewestFirst) {
    const fs::path backups = shell.data_dir() / "backups";
    qm::testing::write_file(backups / "quillmar-1.tar.gz", "a");
    qm::testing::write_file(backups / "quillmar-2.tar.gz", "b");
    qm::testing::write_file(backups / "other.tar.gz", "c");
    // Both files were written moments apart and might carry the same time. Setting one back an
    // hour makes the order certain, and the third file shows that a name without the quillmar-
    // prefix isn't listed.
    fs::last_write_time(backups / "quillmar-1.tar.gz", fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto files = status()["backups"]["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["path"], (backups / "quillmar-2.tar.gz").string());
    EXPECT_EQ(files[1]["path"], (backups / "quillmar-1.tar.gz").string());
    EXPECT_GT(files[0]["at"].get<std::uint64_t>(), files[1]["at"].get<std::uint64_t>());
}

// The status asks the Tailscale client (the stand-in here) through the reach
// room, and only for a shared home.
TEST_F(Status, TailnetDownOnlyForASharedHomeWhoseTailnetIsNotOn) {
    nlohmann::json stopped = qm::testing::running_status();
    stopped["BackendState"] = "Stopped";
    struct Case {
        const char* name;
        bool shared;
        std::optional<nlohmann::json> status;  // what `status --json` does; none: no program at all
        bool down;
    };
    // The unshared row has a stopped client on purpose: were it asked, the answer would be down.
    // For a shared home, a missing program and output that is no JSON both count as down.
    const Case cases[] = {
        {"not shared", false, nlohmann::json{{"stdout_json", stopped}}, false},
        {"client on", true, nlohmann::json{{"stdout_json", qm::testing::running_status()}}, false},
        {"client off", true, nlohmann::json{{"stdout_json", stopped}}, true},
        {"client missing", true, std::nullopt, true},
        {"unreadable answer", true, nlohmann::json{{"stdout", "on"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::testing::TailscaleStandIn standin;
        standin.set_or_hide("status", c.status);
        save_state(c.shared ? R"({"installed":true,"publicUrl":"https://quillmar.tail.ts.net"})" : R"({"installed":true})");
        const auto s = status();
        EXPECT_EQ(s["tailnetDown"], c.down);
        EXPECT_EQ(s["reach"], c.shared);
        EXPECT_EQ(s["publicUrl"], c.shared ? nlohmann::json("https://quillmar.tail.ts.net") : nlohmann::json());
        // One status asks the client exactly once. The missing client also gives 0, as there is no
        // program to record a call.
        EXPECT_EQ(standin.calls().size(), c.shared && c.status ? 1u : 0u) << "asked only for a shared home";
    }
}

TEST_F(Status, SystemNameIsTheUserNameWhenItIsText) {
    struct Case {
        std::optional<std::string> value;
        nlohmann::json name;
    };
    // An empty name stays an empty string, while an unset one is null. The byte 0xff can't occur
    // in UTF-8, so that name can't go into JSON as text and becomes null too.
    const Case cases[] = {{"Zoë", "Zoë"}, {"", ""}, {std::nullopt, nullptr}, {std::string("a\xff"), nullptr}};
    for (const auto& c : cases) {
        ScopedEnv user("USERNAME", c.value);
        EXPECT_EQ(status()["systemName"], c.name) << c.value.value_or("(unset)");
    }
}

TEST_F(Status, StepEventsCarryAReasonOnlyWhenGiven) {
    emit_local_server_step(*shell.app, "database", "active");
    emit_local_server_step(*shell.app, "reach", "warn",
                           nlohmann::json{{"reason", "approve"}, {"url", "https://login.example/a"}});
    std::vector<std::string> sent;
    // Other events, such as the status ones, share this list, so only step events are picked out,
    // in the order sent.
    for (const auto& e : shell.driver.events())
        if (e.event == "local-server://step") sent.push_back(e.payload);
    // Without a reason the key is missing altogether, and a given reason is nested whole under it,
    // its own "reason" field included.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"({"state":"active","step":"database"})",
                        R"({"reason":{"reason":"approve","url":"https://login.example/a"},"state":"warn","step":"reach"})"}));
}

TEST_F(Status, UnixMillisReadsTheApplicationsClock) {
    clock.set_unix_ms(1'700'000'000'123);
    EXPECT_EQ(unix_millis(*shell.app), 1'700'000'000'123u);
    // A time before 1970 becomes 0. Merely converting -5000 to unsigned would give
    // 18446744073709546616, a time far in the future.
    clock.set_unix_ms(-5'000);
    EXPECT_EQ(unix_millis(*shell.app), 0u);
}

}  // namespace
}  // namespace qm::shell::testing
