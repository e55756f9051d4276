// The verbs on the local home where the disk of the configuration folder, or
// of the folder the data or the configuration folder is to be made in, is
// mounted read-only or is full: each answers with the sentence that names
// that folder (and the one that cannot be made in it), never the system's
// own text, and changes nothing; a running home runs on, the same
// backend process; a start that cannot record the home leaves it failing,
// naming that folder. The disk is made for one thread of the test (a mount
// namespace of its own), which calls the verbs: a row this machine cannot
// make reports itself not run.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/backend_state.h"
#include "backend/test_support.h"
#include "bring_up/bring_up.h"
#include "bring_up/home_failure.h"
#include "bring_up/local_home.h"
#include "places/disk_for_this_thread.h"
#include "places/home_phase.h"
#include "places/places_texts.h"
#include "places/state_files.h"
#include "records/place_records.h"
#include "shell/backups.h"
#include "shell/local_server_control.h"
#include "shell_app.h"
#include "support/rows_not_run.h"

namespace qm::shell::testing {
namespace {

using places::FolderOfWrite;
using places::HomeFailure;
using places::HomePhase;
using qm::testing::Fill;
using qm::testing::RowsNotRun;

// Only keeps a verb stuck on the disk from hanging the test.
constexpr auto verbs_bound = std::chrono::seconds(60);

// A disk of a row: made for the calling thread; whether it could be.
struct Disk {
    const char* name;
    std::function<bool(const fs::path& folder)> make;
    HomeFailure why;  // read_only or disk
    std::string (*sentence)(FolderOfWrite, std::string_view);
    // The cause when it is the configuration folder's disk.
    HomeFailure config_why = HomeFailure::other;
    // The sentence for a folder this disk keeps from being made: the folder, then where it goes.
    std::string (*unmade)(FolderOfWrite, std::string_view, std::string_view) = nullptr;
};

const Disk disks[] = {
    {"mounted read-only", [](const fs::path& folder) { return qm::testing::read_only_for_this_thread(folder); },
     HomeFailure::read_only, places::folder_read_only_text, HomeFailure::config_read_only},
    {"no inode left",
     [](const fs::path& folder) {
         return qm::testing::small_disk_for_this_thread(folder, "size=4m,nr_inodes=16,mode=0700") &&
                qm::testing::fill_up(folder, Fill::inodes);
     },
     HomeFailure::disk, places::folder_disk_full_text, HomeFailure::config_full},
    {"no block left",
     [](const fs::path& folder) {
         return qm::testing::small_disk_for_this_thread(folder, "size=1m,mode=0700") &&
                qm::testing::fill_up(folder, Fill::blocks);
     },
     HomeFailure::disk, places::folder_disk_full_text, HomeFailure::config_full},
};

// Runs `verbs` on a thread of its own once `make` has made the disk for it,
// while this thread keeps the application's main thread going. Whether the
// disk could be made; a thread that did not end in time fails the test.
bool on_a_thread_that_sees(ShellApp& shell, const std::function<bool()>& make, const std::function<void()>& verbs) {
    std::atomic<bool> done{false};
    bool made = false;
    std::thread worker([&] {
        made = make();
        if (made) verbs();
        done = true;
    });
    const bool in_time = shell.driver.pump_until([&] { return done.load(); }, verbs_bound);
    if (!in_time) bring_up::call_off_starts(*shell.app);
    worker.join();
    shell.driver.pump();
    EXPECT_TRUE(in_time) << "the verbs did not end within their bound";
    return made;
}

// Waits on a thread that does not run the main thread for `done`, within `bound`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::optional<pid_t> backend_pid(const App& app) {
    auto stored = app.state<backend::Backend>().child.lock();
    if (!stored->has_value()) return std::nullopt;
    return (*stored)->id();
}

// The failing home as the owner keeps it and as the status tells the windows.
void expect_failing(ShellApp& shell, HomeFailure why, const std::vector<fs::path>& at) {
    const auto failure = bring_up::home_failure(*shell.app);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->why, why);
    EXPECT_EQ(failure->at, at);
    const auto status = nlohmann::json::parse(shell.call("welcome", "local_server_status").json, nullptr, false);
    EXPECT_EQ(status.value("phase", ""), "failing");
    EXPECT_EQ(status.value("failure", ""), std::string(places::failure_word(why)));
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& path : at) paths.push_back(path.string());
    EXPECT_EQ(status.value("failureAt", nlohmann::json()), paths);
}

// The home running, and its start over (its backend stored, its live window opened).
std::function<bool()> up(ShellApp& shell) {
    return [&shell] {
        return bring_up::home_phase(*shell.app) == HomePhase::running && bring_up::backend_threads_running() == 0;
    };
}

std::string answer_of(const std::expected<void, std::string>& answer) { return answer ? "done" : answer.error(); }

// A verb on the home, called as its command's body calls it.
struct Verb {
    const char* name;
    std::function<std::expected<void, std::string>(const App&)> call;
};

const Verb verbs_on_the_wish[] = {
    {"hold for 30 minutes", [](const App& app) { return stop_local_server(app, false, 30); }},
    {"hold", [](const App& app) { return stop_local_server(app, false, std::nullopt); }},
    {"stop", [](const App& app) { return stop_local_server(app, true, std::nullopt); }},
    {"start", [](const App& app) { return start_local_server(app); }},
    {"restart", [](const App& app) { return restart_local_server(app); }},
};

// Hold, stop, start and restart on a running home: each refused with the
// configuration folder's sentence, the wish as it was, and the same backend
// running on (a restart stops nothing for a start that could not record the
// home). Then the launch's start, which writes no wish, cannot record the
// home: it is left failing with the configuration folder's own cause, naming
// that folder.
TEST(FolderDisk, TheConfigurationFoldersDiskIsSaidNamingItAndARunningHomeRunsOn) {
    RowsNotRun not_run;
    for (const Disk& disk : disks) {
        SCOPED_TRACE(disk.name);
        ShellApp shell;
        shell.start_with_runtime();
        records::LocalState wished;
        wished.installed = wished.run = true;
        ASSERT_TRUE(places::save_local_state(shell.state_dir(), wished));
        fs::create_directories(shell.data_dir() / "home");
        ASSERT_EQ(shell.call("welcome", "local_server_start"), answered("null"));
        ASSERT_TRUE(shell.driver.pump_until(up(shell), verbs_bound))
            << places::phase_word(bring_up::home_phase(*shell.app));
        const auto pid = backend_pid(*shell.app);
        ASSERT_TRUE(pid.has_value());
        const std::string saved = qm::testing::read_file(shell.state_dir() / "local-server.json");
        const std::string sentence = disk.sentence(FolderOfWrite::config, shell.state_dir().string());

        std::vector<std::pair<std::string, std::string>> answers;
        std::optional<std::string> launch_answer;
        bool starts_over = false;
        HomePhase phase_after = HomePhase::off;
        std::optional<pid_t> pid_after;
        const bool made = on_a_thread_that_sees(
            shell, [&] { return disk.make(shell.state_dir()); },
            [&] {
                for (const Verb& verb : verbs_on_the_wish)
                    answers.emplace_back(verb.name, answer_of(verb.call(*shell.app)));
                // Whatever start a verb began is over by now (the test thread runs the main thread meanwhile).
                starts_over = wait_until([] { return bring_up::backend_threads_running() == 0; }, verbs_bound);
                phase_after = bring_up::home_phase(*shell.app);
                pid_after = backend_pid(*shell.app);
                // The launch's start, which follows the wish and writes no wish:
                // it cannot record the home as running.
                launch_answer = answer_of(bring_up::connect_local_backend(*shell.app, false));
            });
        if (!made) {
            not_run.add(disk.name, "no mount namespace of the thread's own can be made here");
            shell.end_home();
            continue;
        }
        for (const auto& [verb, answer] : answers) EXPECT_EQ(answer, sentence) << verb;
        EXPECT_EQ(qm::testing::read_file(shell.state_dir() / "local-server.json"), saved) << "the wish changed";
        EXPECT_TRUE(starts_over) << "a start the verbs began did not end";
        EXPECT_EQ(phase_after, HomePhase::running) << places::phase_word(phase_after);
        EXPECT_EQ(pid_after, pid) << "the backend was stopped or started again";
        ASSERT_TRUE(launch_answer.has_value());
        EXPECT_EQ(*launch_answer, sentence);
        expect_failing(shell, disk.config_why, {shell.state_dir()});
        shell.end_home();
        EXPECT_TRUE(qm::testing::children_of_self().empty()) << "a backend was left behind";
    }
    if (not_run) GTEST_SKIP() << not_run;
}

// The folder the data or the configuration folder is to be made in, empty on
// a disk of its own: the folder the running program made is not there for
// the verbs.
const Disk parents[] = {
    {"mounted read-only",
     [](const fs::path& folder) { return qm::testing::empty_disk_for_this_thread(folder, "size=1m,mode=0700", true); },
     HomeFailure::read_only, places::folder_read_only_text, HomeFailure::config_read_only,
     places::folder_unmade_read_only_text},
    {"no inode left",
     [](const fs::path& folder) {
         return qm::testing::empty_disk_for_this_thread(folder, "size=4m,nr_inodes=16,mode=0700", false) &&
                qm::testing::fill_up(folder, Fill::inodes);
     },
     HomeFailure::disk, places::folder_disk_full_text, HomeFailure::config_full, places::folder_unmade_disk_full_text},
};

// Runs the verbs `verbs_for` gives for each row of `parents`, where the
// folder `which` names cannot be made: each answers the sentence naming that
// folder and the one it was to be made in, with that disk's word; nothing is
// made; and the launch's start among them leaves the home failing with that
// folder's cause, naming where it goes, then the folder.
void expect_unmade_folder_said(FolderOfWrite which, const std::function<std::vector<Verb>(const Disk&)>& verbs_for) {
    RowsNotRun not_run;
    for (const Disk& disk : parents) {
        SCOPED_TRACE(disk.name);
        ShellApp shell;
        shell.start_with_runtime();
        const fs::path folder = which == FolderOfWrite::data ? shell.data_dir() : shell.state_dir();
        const fs::path parent = folder.parent_path();
        fs::create_directories(parent);
        std::vector<std::pair<std::string, std::string>> answers;
        bool made_there = true;
        const bool made = on_a_thread_that_sees(
            shell, [&] { return disk.make(parent); },
            [&] {
                for (const Verb& verb : verbs_for(disk))
                    answers.emplace_back(verb.name, answer_of(verb.call(*shell.app)));
                made_there = fs::exists(folder);
            });
        if (!made) {
            not_run.add(disk.name, "no mount namespace of the thread's own can be made here");
            shell.end_home();
            continue;
        }
        const std::string sentence = disk.unmade(which, folder.string(), parent.string());
        for (const auto& [verb, answer] : answers) EXPECT_EQ(answer, sentence) << verb;
        EXPECT_FALSE(made_there) << folder << " was made";
        expect_failing(shell, which == FolderOfWrite::data ? disk.why : disk.config_why, {parent, folder});
        shell.end_home();
        EXPECT_TRUE(qm::testing::children_of_self().empty()) << "a backend was left behind";
    }
    if (not_run) GTEST_SKIP() << not_run;
}

// A data folder that cannot be made: every verb that needs it says so. A
// restart checks the data folder's disk before it starts: a read-only one
// refuses it, a full one it lets through. (A folder still fits on a disk
// with no block left: only its inodes count here.)
TEST(FolderDisk, ADataFolderItsParentsDiskRefusesIsSaidNamingItAndTheParent) {
    expect_unmade_folder_said(FolderOfWrite::data, [](const Disk& disk) {
        std::vector<Verb> verbs = {
            {"start", [](const App& app) { return start_local_server(app); }},
            {"hold", [](const App& app) { return stop_local_server(app, false, std::nullopt); }},
            {"stop", [](const App& app) { return stop_local_server(app, true, std::nullopt); }},
            {"back up now",
             [](const App& app) -> std::expected<void, std::string> {
                 auto made = backup_local_server(app);
                 if (!made) return std::unexpected(made.error());
                 return {};
             }},
            {"the launch's start", [](const App& app) { return bring_up::connect_local_backend(app, false); }},
        };
        if (disk.why == HomeFailure::read_only)
            verbs.push_back({"restart", [](const App& app) { return restart_local_server(app); }});
        return verbs;
    });
}

// A configuration folder that cannot be made: every verb that saves or
// checks the state files says so.
TEST(FolderDisk, AConfigurationFolderItsParentsDiskRefusesIsSaidNamingItAndTheParent) {
    expect_unmade_folder_said(FolderOfWrite::config, [](const Disk&) {
        return std::vector<Verb>{
            {"start", [](const App& app) { return start_local_server(app); }},
            {"hold", [](const App& app) { return stop_local_server(app, false, std::nullopt); }},
            {"stop", [](const App& app) { return stop_local_server(app, true, std::nullopt); }},
            {"restart", [](const App& app) { return restart_local_server(app); }},
            {"the launch's start", [](const App& app) { return bring_up::connect_local_backend(app, false); }},
        };
    });
}

}  // namespace
}  // namespace qm::shell::testing
