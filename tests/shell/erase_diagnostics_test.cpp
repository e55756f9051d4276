// Erasing the local home (moved aside, never deleted; forgotten in both
// state files; the welcome window back in owner mode) and the diagnostics
// text, whose log tail must never carry a secret.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "backend/test_support.h"
#include "bring_up/local_home.h"
#include "places/home_erase.h"
#include "places/home_layout.h"
#include "places/state_lock.h"
#include "places/state_files.h"
#include "places/tool_search.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "records/place_records.h"
#include "shell/diagnostics.h"
#include "shell/erase.h"
#include "shell/shell_state.h"
#include "shell/shell_windows.h"
#include "shell_app.h"

namespace qm::shell::testing {
namespace {

using records::LocalState;
using records::ServerList;

// The Erase tests start the app's clock here, in milliseconds, which makes the name of an erased
// folder predictable: 1'700'000'000'000 / 1000 gives "erased-1700000000".
constexpr std::int64_t erase_t0 = 1'700'000'000'000;
// The address of the home being erased, with the same port that set_up_home writes to
// backend.port. An erase must drop this one from the server list and leave remote in it.
const std::string local = "http://127.0.0.1:4100";
const std::string remote = "https://team.example";

// Runs the started app on a fake clock, so a test decides how many seconds pass between two
// erases. The tests look at results on three sides: the data folder, the two state files as loaded
// back, and the answers and phases the pages see.
struct Erase : ::testing::Test {
    // Must stay declared above clock and shell: members are initialised in declaration order, and
    // both are built from this pointer.
    std::shared_ptr<platform::FakeClock> app_clock =
        std::make_shared<platform::FakeClock>(platform::FakeClock::SleepMode::advance, erase_t0);
    platform::FakeClock& clock = *app_clock;
    ShellApp shell{app_clock};

    void SetUp() override { shell.start(); }

    // Lays out the three things an erase moves (the home folder, the owner key, the port file) and
    // both state files. The marker ends up in the database and the key, so a test can tell which
    // of several homes a file came from. An ASSERT that fails here only returns from this helper;
    // the calling test goes on.
    void set_up_home(const std::string& marker) {
        qm::testing::write_file(shell.data_dir() / "home" / "chat.db", marker);
        qm::testing::write_file(shell.data_dir() / "owner-key", marker + "-key");
        qm::testing::write_file(shell.data_dir() / "backend.port", "4100");
        LocalState state;
        state.installed = state.run = true;
        state.url = local;
        state.copy_to = "/media/usb";
        // Off on purpose: after the erase the status must report nightly as true, so a value left
        // over from the old home would show.
        state.nightly = false;
        state.owner_name = "Ada";
        state.public_url = "https://pc.tail.ts.net";
        state.reach_port = 4100;
        ASSERT_TRUE(places::save_local_state(shell.state_dir(), state));
        ASSERT_TRUE(places::store_server_list(shell.state_dir(), ServerList{local, {local, remote}}));
    }
    // An erase, with `block` run once it reaches `at`.
    Reply erase_blocked_at(EraseStep at, const std::function<void()>& block) {
        // The hook holds references to this call's arguments, so it must not outlive the call. It
        // returns true at each step, so whatever stops the erase comes from block alone.
        shell.app->state<ShellState>().erase_step = [&](EraseStep step) {
            if (step == at) block();
            return true;
        };
        const Reply reply = shell.call("welcome", "local_server_erase");
        // Clears the hook, so a later erase in the same test runs without the blockage and the
        // dangling references are never called.
        shell.app->state<ShellState>().erase_step = nullptr;
        return reply;
    }
    // Built from the start time and not from the clock, so it keeps naming the first erase's
    // folder after a test advances the clock. A suffix such as "-2" names the folder taken when
    // that name is already in use.
    fs::path erased(const std::string& suffix = "") const {
        return shell.data_dir() / ("erased-" + std::to_string(erase_t0 / 1000) + suffix);
    }
};

// Follows a whole erase through: files first, then the saved state, then what the pages are told.
// The order of the checks is free except that they come after the one call that does everything.
TEST_F(Erase, MovesTheHomeAsideForgetsItAndBringsTheWelcomeWindowBackInOwnerMode) {
    set_up_home("first");
    // The backups and the log lie beside the home in the same data folder but belong to no erase;
    // both must still be in place afterwards.
    qm::testing::write_file(shell.data_dir() / "backups" / "quillmar-1.tar.gz", "kept");
    qm::testing::write_file(shell.data_dir() / "backend.log", "kept");
    ASSERT_TRUE(shell.driver.window("welcome"));

    EXPECT_EQ(shell.call("welcome", "local_server_erase"), answered(framework::json_string(erased().string())));
    EXPECT_EQ(qm::testing::read_file(erased() / "home" / "chat.db"), "first");
    EXPECT_EQ(qm::testing::read_file(erased() / "owner-key"), "first-key");
    EXPECT_EQ(qm::testing::read_file(erased() / "backend.port"), "4100");
    EXPECT_FALSE(fs::exists(shell.data_dir() / "home"));
    EXPECT_EQ(qm::testing::read_file(shell.data_dir() / "backups" / "quillmar-1.tar.gz"), "kept");
    EXPECT_EQ(qm::testing::read_file(shell.data_dir() / "backend.log"), "kept");

    // Whole structs are compared, so every field set_up_home filled in must be back at its
    // default, with the erased folder as the only thing remembered.
    LocalState expected;
    expected.erased = erased().string();
    EXPECT_EQ(places::load_local_state(shell.state_dir(), shell.data_dir()), expected);
    // The local address has to go from both places it was stored in: as the single address in
    // front, now empty, and as an entry of the list. The remote server stays.
    EXPECT_EQ(places::load_server_list(shell.state_dir()), (ServerList{std::nullopt, {remote}}));

    // The erase's beginning (it stops nothing), the phase it leaves, and its end.
    EXPECT_EQ(shell.phases(), (std::vector<std::string>{"off", "off", "off"}));
    const auto status = shell.call("welcome", "local_server_status");
    const auto fields = nlohmann::json::parse(status.json);
    EXPECT_EQ(fields["installed"], "none");
    EXPECT_EQ(fields["erased"], erased().string());
    // Null because a finished erase leaves no record; it names a folder only while an erase is
    // still waiting to be finished.
    EXPECT_EQ(fields["eraseTo"], nullptr);
    EXPECT_EQ(fields["backups"]["nightly"], true);
    EXPECT_EQ(fields["backups"]["copyTo"], nullptr);
    // Answers are compared as raw JSON text, which is why the expected word carries its own
    // quotes.
    EXPECT_EQ(shell.call("welcome", "welcome_mode_take"), answered(R"("owner")"));
    EXPECT_TRUE(shell.driver.window("welcome")->visible);
}

// The test does not advance the clock between the two erases, so both would be named
// erased-1700000000. The second must step aside to "-2" and not merge into the first folder or
// replace it.
TEST_F(Erase, ASecondEraseInTheSameSecondLosesNothingOfTheFirst) {
    set_up_home("first");
    EXPECT_EQ(shell.call("welcome", "local_server_erase"), answered(framework::json_string(erased().string())));
    set_up_home("second");
    EXPECT_EQ(shell.call("welcome", "local_server_erase"),
              answered(framework::json_string(erased("-2").string())));
    EXPECT_EQ(qm::testing::read_file(erased() / "home" / "chat.db"), "first");
    EXPECT_EQ(qm::testing::read_file(erased() / "owner-key"), "first-key");
    EXPECT_EQ(qm::testing::read_file(erased("-2") / "home" / "chat.db"), "second");
    EXPECT_EQ(qm::testing::read_file(erased("-2") / "owner-key"), "second-key");
}

// Only the app's start has run, with no home laid out. The erase still answers a folder name, so
// that folder must exist, and the state must name it, even with nothing to move in.
TEST_F(Erase, WithoutAHomeTheFolderIsStillMadeAndTheStateReset) {
    EXPECT_EQ(shell.call("welcome", "local_server_erase"), answered(framework::json_string(erased().string())));
    EXPECT_TRUE(fs::is_directory(erased()));
    EXPECT_TRUE(fs::is_empty(erased()));
    EXPECT_EQ(places::load_local_state(shell.state_dir(), shell.data_dir()).erased, erased().string());
}

TEST_F(Erase, WithoutTheWelcomeWindowItIsOpened) {
    set_up_home("first");
    // Opened before the welcome window is closed, so a window remains that can make the call.
    ASSERT_TRUE(open_shell_window(*shell.app, "prefs"));
    shell.driver.close_window("welcome");
    // Lets the close take effect before the next line checks that the window is gone; otherwise
    // the erase might find the old one still there.
    shell.driver.pump();
    ASSERT_FALSE(shell.driver.window("welcome"));
    // Calls as the prefs window, since the other tests' caller, the welcome window, no longer
    // exists here.
    auto reply = shell.driver.call(CallerSpec{.label = "prefs", .url = "app://localhost/shell/index.html"},
                                   "local_server_erase");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok) << reply->json;
    ASSERT_TRUE(shell.driver.window("welcome"));
    EXPECT_EQ(shell.driver.window("welcome")->url, "app://localhost/shell/index.html");
}

// An erase that cannot go on puts back what it moved: the home is as it
// was, nothing stays recorded, and the next erase takes all of it. It
// answers the word the page says that with ("move"), and the home it
// stopped reads "stopped", as it stays until the user starts it; the saved
// wish is as it was.
TEST_F(Erase, OneThatFailsPartWayPutsBackWhatItMoved) {
    // The suffix is added to the path's text, not joined with "/", so this names a sibling of the
    // state folder. Joined as a child, it would be a target inside the very folder being renamed,
    // which a rename refuses.
    const fs::path away = shell.state_dir().string() + ".away";
    // The holder and the clock override live out here because a case sets them in block and drops
    // them in unblock; as locals of the lambda they would be gone before the erase went on.
    std::optional<qm::testing::StateLockHolder> holder;
    std::optional<places::StateFilesClockOverride> lock_clock;
    platform::FakeClock lock_wait;  // the holder is waited for on this clock: no real seconds go by
    // One way of stopping an erase: the step at which it is blocked, how, and how to clear it
    // again so the checks can read the files.
    struct Case {
        const char* what;
        EraseStep at;  // where the way gets blocked
        std::function<void()> block;
        std::function<void()> unblock;
    };
    // The first case blocks between the home and the owner key, so just part of the home has
    // moved. The other two block after the moves, so it is the saving of the state that fails and
    // everything has to come back.
    const Case cases[] = {
        {"the owner key's name taken in the erased folder", EraseStep::home_moved,
         [&] { qm::testing::write_file(erased() / "owner-key", "in the way"); },
         [&] { fs::remove(erased() / "owner-key"); }},
        {"the state folder unusable", EraseStep::moved,
         [&] {
             // The folder is renamed away and a plain file takes its name, so no path below it can
             // be opened or created. The real state files stay untouched in the renamed folder,
             // ready to be compared later.
             fs::rename(shell.state_dir(), away);
             qm::testing::write_file(shell.state_dir(), "not a folder");
         },
         [&] {
             // The file must go first: a folder cannot be renamed onto a plain file.
             fs::remove(shell.state_dir());
             fs::rename(away, shell.state_dir());
         }},
        {"the state files kept locked by another program", EraseStep::moved,
         [&] {
             holder.emplace(shell.state_dir() / "state.lock");
             lock_clock.emplace(lock_wait);
         },
         [&] {
             // lock_wait is declared after lock_clock and so is destroyed before it; resetting
             // here ends the override while the clock it was given still exists.
             lock_clock.reset();
             holder.reset();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_up_home("first");
        // Gives the erase a running home to stop. Without this the "stopped" checked below could
        // be left over from the case before.
        bring_up::set_home_phase(*shell.app, bring_up::HomePhase::running);
        const LocalState before = places::load_local_state(shell.state_dir(), shell.data_dir());
        const Reply failed = erase_blocked_at(c.at, c.block);
        // Cleared before the first check, because the checks read the state folder, which some
        // cases have made unreadable. The EXPECTs do not return early, so nothing can skip it
        // either.
        c.unblock();
        EXPECT_FALSE(failed.ok) << failed.json;
        EXPECT_EQ(failed.json, R"("move")");
        EXPECT_EQ(shell.phases().back(), "stopped");
        EXPECT_EQ(bring_up::home_phase(*shell.app), bring_up::HomePhase::stopped);
        EXPECT_EQ(qm::testing::read_file(shell.data_dir() / "home" / "chat.db"), "first");
        EXPECT_EQ(qm::testing::read_file(shell.data_dir() / "owner-key"), "first-key");
        EXPECT_EQ(qm::testing::read_file(shell.data_dir() / "backend.port"), "4100");
        EXPECT_EQ(places::load_local_state(shell.state_dir(), shell.data_dir()), before);
        EXPECT_FALSE(fs::exists(places::HomeLayout{shell.data_dir()}.erase_record())) << "the erase stayed recorded";

        // The failed attempt's folder still has the first name and the clock still shows the same
        // second, so this erase goes to "-2". It must find the complete home there to take.
        EXPECT_EQ(shell.call("welcome", "local_server_erase"),
                  answered(framework::json_string(erased("-2").string())));
        EXPECT_EQ(qm::testing::read_file(erased("-2") / "home" / "chat.db"), "first");
        EXPECT_EQ(qm::testing::read_file(erased("-2") / "owner-key"), "first-key");
        // Both names are freed, or the next case's first erase would not go to the folder that its
        // block and checks expect.
        fs::remove_all(erased());
        fs::remove_all(erased("-2"));
    }
}

// An erase that stops part-way and cannot put back what it moved never says
// nothing was erased: it answers "unfinished", stays recorded for the next
// launch (or erase) to finish, and the home it stopped reads "stopped". So
// whether the data folder takes nothing back (its record cannot go either),
// or only the home's way back is blocked while its record could go.
TEST_F(Erase, OneThatCannotPutBackWhatItMovedStaysRecordedAndSaysSo) {
    // Lies inside the home folder's own path. Written once the home has moved away, it creates a
    // new home there, and the old one can no longer be moved back without destroying it.
    const fs::path in_the_way = shell.data_dir() / "home" / "made-meanwhile";
    std::optional<qm::testing::ImmutableFlag> stuck;
    struct Case {
        const char* what;
        std::function<void()> block;    // once the home has moved
        std::function<bool()> blocked;  // whether it could be blocked here
        std::function<void()> unblock;
    };
    // The first case needs two obstacles: the taken key name stops the erase from going on, and
    // the new home stops it from going back. Its unblock removes only the first, so the new home
    // can still be checked.
    const Case cases[] = {
        {"the owner key's name taken in the erased folder, and a home made meanwhile",
         [&] {
             qm::testing::write_file(erased() / "owner-key", "in the way");
             qm::testing::write_file(in_the_way, "new");
         },
         [] { return true; },
         [&] { fs::remove(erased() / "owner-key"); }},
        // Last: it is skipped where the flag cannot be set.
        {"the data folder takes nothing back", [&] { stuck.emplace(shell.data_dir()); },
         [&] { return stuck && stuck->set(); }, [&] { stuck.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_up_home("first");
        bring_up::set_home_phase(*shell.app, bring_up::HomePhase::running);
        const LocalState before = places::load_local_state(shell.state_dir(), shell.data_dir());
        const Reply failed = erase_blocked_at(EraseStep::home_moved, c.block);
        // Asked before unblock, which empties stuck; afterwards the second case would look as if
        // it had never been blocked.
        const bool blocked = c.blocked();
        // What the test put in the way, as it was when the erase ended.
        const bool home_in_the_way = fs::exists(in_the_way);
        c.unblock();
        // Skips only after unblock has run, so the data folder is not left immutable for the
        // fixture to clean up.
        if (!blocked) GTEST_SKIP() << "the data folder cannot be made immutable here";
        EXPECT_EQ(failed.json, R"("unfinished")");
        EXPECT_EQ(shell.phases().back(), "stopped");
        // The record has to name the folder that already holds the home, since a later erase
        // finishes into that folder.
        EXPECT_EQ(places::unfinished_erase(places::HomeLayout{shell.data_dir()}), erased());
        EXPECT_EQ(qm::testing::read_file(erased() / "home" / "chat.db"), "first");
        // The block came right after the home moved, so the key never left the data folder.
        EXPECT_EQ(qm::testing::read_file(shell.data_dir() / "owner-key"), "first-key");
        EXPECT_EQ(places::load_local_state(shell.state_dir(), shell.data_dir()), before);
        // True just in the first case. What was made meanwhile must be neither overwritten by the
        // old home nor swept along with it.
        if (home_in_the_way) {
            EXPECT_EQ(qm::testing::read_file(in_the_way), "new");
        }
        // The record goes along with the files: if it stayed, the next case's erase would try to
        // finish this one and not start its own.
        fs::remove_all(erased());
        fs::remove_all(shell.data_dir() / "home");
        fs::remove(places::HomeLayout{shell.data_dir()}.erase_record());
    }
}

// Asked while an erase is recorded (one that could not put back what it
// moved), an erase finishes that one into its own folder, as the next launch
// would, and answers that folder; the status names it as the one the erase
// goes to meanwhile. While it cannot be finished it answers "unfinished"
// again, moving nothing back or into a folder of its own.
TEST_F(Erase, OneAskedWhileAnEraseIsRecordedFinishesThatOne) {
    set_up_home("first");
    bring_up::set_home_phase(*shell.app, bring_up::HomePhase::running);
    const fs::path in_the_way = shell.data_dir() / "home" / "made-meanwhile";
    // Blocks the same way as the first case of the test above but clears nothing, so both
    // obstacles and the record are still there for the erases that follow.
    ASSERT_EQ(erase_blocked_at(EraseStep::home_moved,
                               [&] {
                                   qm::testing::write_file(erased() / "owner-key", "in the way");
                                   qm::testing::write_file(in_the_way, "new");
                               })
                  .json,
              R"("unfinished")");
    const LocalState before = places::load_local_state(shell.state_dir(), shell.data_dir());
    // Later: a new erase would take a folder of its own.
    clock.advance(std::chrono::seconds(5));
    // Asks again at each use, because eraseTo and erased change in the course of the test.
    const auto status = [&] { return nlohmann::json::parse(shell.call("welcome", "local_server_status").json); };
    EXPECT_EQ(status()["eraseTo"], erased().string());

    struct Case {
        const char* what;
        std::function<void()> clear;  // what of the way is cleared before the erase
    };
    // The order matters, as the clearing adds up: the first entry leaves both obstacles, the
    // second removes the new home so that only the taken key name remains. That last one is
    // removed after the loop.
    const Case stuck[] = {
        {"a home made meanwhile beside the erased one", [] {}},
        {"the owner key's name taken in the erased folder", [&] { fs::remove_all(shell.data_dir() / "home"); }},
    };
    for (const Case& c : stuck) {
        SCOPED_TRACE(c.what);
        c.clear();
        EXPECT_EQ(shell.call("welcome", "local_server_erase").json, R"("unfinished")");
        EXPECT_EQ(shell.phases().back(), "stopped");
        EXPECT_EQ(places::unfinished_erase(places::HomeLayout{shell.data_dir()}), erased());
        EXPECT_EQ(qm::testing::read_file(erased() / "home" / "chat.db"), "first");
        // The file in the way is kept as it is, and the real key stays where it was: an erase that
        // cannot finish overwrites neither.
        EXPECT_EQ(qm::testing::read_file(erased() / "owner-key"), "in the way");
        EXPECT_EQ(qm::testing::read_file(shell.data_dir() / "owner-key"), "first-key");
        EXPECT_EQ(qm::testing::read_file(shell.data_dir() / "backend.port"), "4100");
        EXPECT_EQ(places::load_local_state(shell.state_dir(), shell.data_dir()), before);
        // Collects every erased folder to prove there is one. The clock is five seconds on, so an
        // erase that started afresh would have left erased-1700000005 beside the first.
        std::vector<std::string> erased_folders;
        for (const auto& entry : fs::directory_iterator(shell.data_dir()))
            if (entry.path().filename().string().starts_with("erased-")) erased_folders.push_back(entry.path());
        EXPECT_EQ(erased_folders, std::vector<std::string>{erased().string()});
        EXPECT_EQ(status()["eraseTo"], erased().string());
    }

    // The last obstacle is gone, so this erase can move the key and the port file in beside the
    // home that moved long before, and answers the old folder's name although the clock has gone
    // on.
    fs::remove(erased() / "owner-key");
    EXPECT_EQ(shell.call("welcome", "local_server_erase"), answered(framework::json_string(erased().string())));
    EXPECT_EQ(qm::testing::read_file(erased() / "home" / "chat.db"), "first");
    EXPECT_EQ(qm::testing::read_file(erased() / "owner-key"), "first-key");
    EXPECT_EQ(qm::testing::read_file(erased() / "backend.port"), "4100");
    EXPECT_FALSE(platform::exists_no_follow(shell.data_dir() / "owner-key"));
    EXPECT_FALSE(fs::exists(places::HomeLayout{shell.data_dir()}.erase_record()));
    LocalState expected;
    expected.erased = erased().string();
    EXPECT_EQ(places::load_local_state(shell.state_dir(), shell.data_dir()), expected);
    EXPECT_EQ(places::load_server_list(shell.state_dir()), (ServerList{std::nullopt, {remote}}));
    EXPECT_EQ(status()["erased"], erased().string());
    EXPECT_EQ(status()["eraseTo"], nullptr);
    EXPECT_EQ(shell.phases().back(), "off");
    EXPECT_EQ(shell.call("welcome", "welcome_mode_take"), answered(R"("owner")"));

    // With no erase recorded, the next one takes a folder of its own again.
    set_up_home("second");
    // 1'700'000'000 + 5 gives erased-1700000005. No "-2" is needed, as the new second makes the
    // name free.
    const fs::path later = shell.data_dir() / ("erased-" + std::to_string(erase_t0 / 1000 + 5));
    EXPECT_EQ(shell.call("welcome", "local_server_erase"), answered(framework::json_string(later.string())));
    EXPECT_EQ(qm::testing::read_file(later / "home" / "chat.db"), "second");
}

// The members depend on each other in order: tools lies under shell's root, and PATH is set to
// tools. Both variables are set before SetUp starts the app, and are put back before shell is
// destroyed.
struct Diagnostics : ::testing::Test {
    ShellApp shell;
    fs::path tools = shell.root / "tools";
    qm::testing::ScopedEnv path{"PATH", tools.string()};
    // Unset, so that a browser configured on the computer running the tests does not get into the
    // report.
    qm::testing::ScopedEnv browser{"QUILLMAR_BROWSER_PATH", std::nullopt};

    void SetUp() override {
        fs::create_directories(tools);
        shell.start();
    }
    // Makes a file that counts as a command: a script line for content and, what matters for the
    // search, permission to run it.
    void place_tool(const std::string& name) {
        qm::testing::write_file(tools / name, "#!/bin/sh\n");
        fs::permissions(tools / name, fs::perms::owner_all);
    }
    // The answer is a JSON string, so it is parsed to get real line breaks and unescaped text.
    // Each call asks for a new report, which lets a test change the environment in between.
    std::string text() {
        const Reply reply = shell.call("welcome", "local_server_diagnostics");
        EXPECT_TRUE(reply.ok) << reply.json;
        return nlohmann::json::parse(reply.json).get<std::string>();
    }
    // Returns what follows the first occurrence of the marker: after("a: b", "a: ") is "b". If the
    // marker is absent it returns a visible word, so the comparison fails with a readable message
    // and not with an exception from substr.
    static std::string after(const std::string& text, const std::string& marker) {
        const auto at = text.find(marker);
        return at == std::string::npos ? "<missing>" : text.substr(at + marker.size());
    }
};

// The tools part is whatever this computer has besides the fixture (its
// own /usr/bin is searched too); its texts are checked without it below.
TEST_F(Diagnostics, TheReportHasItsFixedShape) {
    const std::string report = text();
    const std::string status = shell.call("welcome", "local_server_status").json;
    // The report repeats the status answer word for word after this head, so the test cuts out
    // exactly as many bytes as that answer has.
    const std::string head = "Quillmar " + shell.app->config().package.version_text + " · windows x86_64\n状态：";
    // Must be an ASSERT: with a report shorter than the head, substr below would throw.
    ASSERT_TRUE(report.starts_with(head)) << report;
    EXPECT_EQ(report.substr(head.size(), status.size()), status);
    // Compares everything to the end of the report. No log was written in this test, so the text
    // must stop right after the log's heading.
    EXPECT_EQ(after(report, status), "\n\n这台电脑上的环境：\n" +
                                         tool_lines(places::ToolFolders{.path_variable = tools.string(),
                                                                        .home = shell.root / "home"}) +
                                         "\n\n后端日志（末尾）：\n");
}

const std::string missing_browser =
    "✗ Chrome 一类浏览器：没有找到（agent 操作网页要用；装 Google Chrome（或 Chromium、Edge、Brave））";
const std::string missing_git = "✗ git：没有找到（开发 agent 在项目副本里改代码要用；在终端运行 xcode-select --install）";
// The three tools that no case of the table below provides. They are joined by line breaks with
// none at the end, just as the table itself ends.
const std::string missing_others =
    "✗ Claude Code：没有找到（agent 用 Claude Code 当执行引擎要用；按 Anthropic 的说明安装，并运行 claude 登录）\n"
    "✗ OpenCode：没有找到（开发 agent 用 OpenCode 当执行引擎要用；按 opencode.ai 的说明安装）\n"
    "✗ Tailscale：没有找到（手机和别的电脑连进这台电脑上的服务要用；从 tailscale.com 下载安装并登录）";

// The table with only a fixture folder searched: browsers are found on the
// search path by their command names, after QUILLMAR_BROWSER_PATH.
TEST(ToolTable, FindsWhatTheFixtureFolderHolds) {
    // One content of the fixture folder and the two lines it should change; the remaining three
    // lines are the same in every case.
    struct Case {
        const char* what;
        std::vector<std::string> files;     // fake executables in the folder
        const char* browser_variable;       // a file name in the folder, or none
        std::string browser_line;           // "<name>" stands for the folder's file of that name
        std::string git_line;
    };
    // A name ending in "/" is made as a folder, the others as runnable files. Where several
    // browsers are present they are listed in the reverse of the expected preference, so a result
    // that merely followed the list would fail.
    const Case cases[] = {
        {"nothing", {}, nullptr, missing_browser, missing_git},
        {"chromium", {"chromium"}, nullptr, "✓ Chrome 一类浏览器：<chromium>", missing_git},
        {"google-chrome", {"google-chrome"}, nullptr, "✓ Chrome 一类浏览器：<google-chrome>", missing_git},
        {"microsoft-edge", {"microsoft-edge"}, nullptr, "✓ Chrome 一类浏览器：<microsoft-edge>", missing_git},
        {"brave-browser", {"brave-browser"}, nullptr, "✓ Chrome 一类浏览器：<brave-browser>", missing_git},
        {"chromium before the others", {"brave-browser", "microsoft-edge", "google-chrome", "chromium"}, nullptr,
         "✓ Chrome 一类浏览器：<chromium>", missing_git},
        {"google-chrome before edge and brave", {"brave-browser", "microsoft-edge", "google-chrome"}, nullptr,
         "✓ Chrome 一类浏览器：<google-chrome>", missing_git},
        {"the variable before the search path", {"chromium", "my-browser"}, "my-browser",
         "✓ Chrome 一类浏览器：<my-browser>", missing_git},
        {"a folder on the search path is no browser", {"chromium/"}, nullptr, missing_browser, missing_git},
        {"the variable naming a folder", {"browser-folder/"}, "browser-folder", missing_browser, missing_git},
        {"the variable naming a missing file", {}, "gone", missing_browser, missing_git},
        {"git", {"git"}, nullptr, missing_browser, "✓ git：<git>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so no command from an earlier case can be found.
        TempDir bin;
        for (const std::string& file : c.files) {
            if (file.ends_with('/')) {
                fs::create_directories(bin / file);
                continue;
            }
            qm::testing::write_file(bin / file, "#!/bin/sh\n");
            fs::permissions(bin / file, fs::perms::owner_all);
        }
        ScopedEnv browser("QUILLMAR_BROWSER_PATH",
                          c.browser_variable ? std::optional<std::string>((bin / c.browser_variable).string()) : std::nullopt);
        // Puts the real path in place of "<name>", since the folder's name is known only at run
        // time. For "x<git>", open is 1 and close is 5: five characters from position 1 are
        // replaced by the folder's path to "git". A line without "<" comes back unchanged.
        auto expand = [&](std::string line) {
            if (const auto open = line.find('<'); open != std::string::npos) {
                const auto close = line.find('>', open);
                line.replace(open, close + 1 - open, (bin / line.substr(open + 1, close - open - 1)).string());
            }
            return line;
        };
        // The fixed folders are emptied explicitly; otherwise the computer's own would be searched
        // too and its installed tools would change the table.
        EXPECT_EQ(tool_lines(places::ToolFolders{.path_variable = bin.path().string(), .home = std::nullopt, .fixed = {}}),
                  expand(c.browser_line) + "\n" + expand(c.git_line) + "\n" + missing_others);
    }
}

// git in the system's own folder is the real one here.
TEST(ToolTable, TheSystemGitCounts) {
    if (!fs::is_regular_file("/usr/bin/git")) GTEST_SKIP() << "no /usr/bin/git on this computer";
    ScopedEnv browser("QUILLMAR_BROWSER_PATH", std::nullopt);
    // With no search path and no home folder given, git can be found only through the fixed
    // folder.
    const std::string lines =
        tool_lines(places::ToolFolders{.path_variable = std::nullopt, .home = std::nullopt, .fixed = {"/usr/bin"}});
    // The leading line break belongs to the check: the browser's line comes first, so git's can
    // never open the text.
    EXPECT_NE(lines.find("\n✓ git：/usr/bin/git\n"), std::string::npos) << lines;
}

TEST_F(Diagnostics, FoundToolsShowTheirPaths) {
    for (const char* tool : {"git", "claude", "opencode", "tailscale"}) place_tool(tool);
    // An empty file given no permission to run here: a browser named by the variable has to be an
    // existing file, not a working program.
    qm::testing::write_file(shell.root / "chrome", "");
    qm::testing::ScopedEnv chrome("QUILLMAR_BROWSER_PATH", (shell.root / "chrome").string());
    // Fixes the order of the five lines as well as their paths, and the blank line that separates
    // them from the log.
    const std::string tools_text = after(text(), "这台电脑上的环境：\n");
    EXPECT_TRUE(tools_text.starts_with("✓ Chrome 一类浏览器：" + (shell.root / "chrome").string() + "\n✓ git：" +
                                       (tools / "git").string() + "\n✓ Claude Code：" + (tools / "claude").string() +
                                       "\n✓ OpenCode：" + (tools / "opencode").string() + "\n✓ Tailscale：" +
                                       (tools / "tailscale").string() + "\n\n"))
        << tools_text;

    qm::testing::ScopedEnv folder("QUILLMAR_BROWSER_PATH", tools.string());  // a folder is no browser
    // Says only what must not appear, because the line that does depends on whether this computer
    // has a browser of its own.
    EXPECT_FALSE(after(text(), "这台电脑上的环境：\n").starts_with("✓ Chrome 一类浏览器：" + tools.string()));

    // Without the variable, a browser on the search path.
    place_tool("chromium");
    // Needed because the two earlier settings are still in scope; this one covers them, and they
    // are undone in reverse order at the end of the test.
    qm::testing::ScopedEnv unset("QUILLMAR_BROWSER_PATH", std::nullopt);
    EXPECT_TRUE(after(text(), "这台电脑上的环境：\n").starts_with("✓ Chrome 一类浏览器：" + (tools / "chromium").string() + "\n"));
}

TEST(LogTail, KeepsTheLastFortyLinesWithoutCarriageReturns) {
    std::string hundred;
    for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\r\n";
    std::string expected;
    // Of 100 lines the last 40 are 61 to 100. The line breaks stand between them, not after the
    // last.
    for (int i = 61; i <= 100; ++i) expected += (i > 61 ? "\n" : "") + ("line " + std::to_string(i));
    EXPECT_EQ(last_lines(hundred, 40), expected);
    EXPECT_EQ(last_lines("", 40), "");
    // An empty line inside the text is a line like any other and must be kept.
    EXPECT_EQ(last_lines("a\n\nb", 40), "a\n\nb");
    // The final line break ends "b" and does not begin another line; counted otherwise, the last
    // one line would be empty.
    EXPECT_EQ(last_lines("a\nb\n", 1), "b");
}

// Mixes secrets that also stand in the data folder's files with others that appear in the log
// alone. The latter can be recognised only by their form or by the words around them.
TEST_F(Diagnostics, SecretsInTheLogNeverReachTheReport) {
    const std::string owner_key(64, 'c');
    const std::string ticket = "abc_" + std::string(64, 'f');
    qm::testing::write_file(shell.data_dir() / "owner-key", owner_key);
    // Holds a key and a harmless setting side by side: the key's value must vanish from the log,
    // while "small" must stay readable there.
    qm::testing::write_file(shell.data_dir() / "model.env",
                            "{\"v\":1}\nOPENAI_API_KEY=\"model-service-key-123\"\nMODEL=\"small\"\n");
    // Each secret comes in a different setting: plain text, a JSON field, a URL path, a header, a
    // variable assignment. The last line has no secret but uses similar words, to catch hiding
    // that goes too far.
    qm::testing::write_file(shell.data_dir() / "backend.log",
                            "started with token " + owner_key + "\n"
                            "launch line {\"parent_pid\":1,\"ticket\":\"" + ticket + "\"}\n"
                            "GET /api/auth/handover/HandoverCode42 302\n"
                            "reply {\"code\":\"PairCode77\"}\n"
                            "Authorization: Bearer bearer-secret-99\n"
                            "model key model-service-key-123 and sk-proj-abcdef123456\n"
                            "QUILLMAR_API_TOKEN=env-secret-55\n"
                            "exit code: 3, model small\n");
    const std::string tail = after(text(), "后端日志（末尾）：\n");
    for (const std::string& secret : {owner_key, ticket, std::string("HandoverCode42"), std::string("PairCode77"),
                                      std::string("bearer-secret-99"), std::string("model-service-key-123"),
                                      std::string("sk-proj-abcdef123456"), std::string("env-secret-55")})
        EXPECT_EQ(tail.find(secret), std::string::npos) << secret << " in\n" << tail;
    // Only the code in the path is replaced; the request and its 302 remain, so the log is still
    // of use.
    EXPECT_NE(tail.find("GET /api/auth/handover/[已隐去] 302"), std::string::npos) << tail;
    // "code:" here is an exit status and not the "code" field of the reply above, so a rule that
    // hides the one must leave the other alone.
    EXPECT_NE(tail.find("exit code: 3, model small"), std::string::npos) << tail;
}

}  // namespace
}  // namespace qm::shell::testing
