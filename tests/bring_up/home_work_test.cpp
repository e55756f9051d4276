// The work on the local home, one piece at a time: while a slow setup,
// restore, export or backup runs, a second verb from another window is
// answered at once (a start waits for the work's end, a stop is recorded)
// or refused (another piece of work), and afterwards the home and its files
// are what the first verb alone would have left. Work that follows work at
// once, a second program on the same folders, and quick restarts. After
// every case the data folder is locked exactly while a backend of ours runs
// from it, and a second program neither ends that backend nor starts one.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <cctype>
#include <tuple>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backend/backend_group.h"
#include "backend/backend_state.h"
#include "backend/test_support.h"
#include "bring_up/backend_events.h"
#include "bring_up/bring_up.h"
#include "bring_up/home_owner_private.h"
#include "bring_up/local_home.h"
#include "bring_up/settle_home.h"
#include "framework/headless/driver.h"
#include "main/home_fixture.h"
#include "places/server_list.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "platform/child_output.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/scratch_dir.h"
#include "records/place_records.h"
#include "work/child_work.h"
#include "shell/home_move.h"
#include "shell/shell_texts.h"
#include "shell/shell_windows.h"

namespace qm::bring_up {
namespace {

namespace fs = std::filesystem;
using framework::headless::CallerSpec;
using framework::headless::PendingCall;
using framework::headless::Reply;
using main::testing::Home;
using qm::testing::children_of_self;
using namespace std::chrono_literals;

// The backends (the runtime serving, not one of its sub-commands) that run
// as children of this process with their working folder in `folder`.
std::set<pid_t> backends_in(const fs::path& folder) {
    std::error_code ec;
    const fs::path wanted = fs::weakly_canonical(folder, ec);
    std::set<pid_t> found;
    for (const pid_t pid : children_of_self()) {
        const fs::path proc = fs::path("/proc") / std::to_string(pid);
        const auto cwd = fs::read_symlink(proc / "cwd", ec);
        if (ec || cwd != wanted) continue;
        auto read = platform::read_file(proc / "cmdline", 64 * 1024);
        if (!read) continue;
        std::string command = std::move(*read);
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(" server ") != std::string::npos) found.insert(pid);
    }
    return found;
}

std::size_t children_in(const fs::path& folder) { return backends_in(folder).size(); }

// Whether anybody holds the data folder's lock: asked through a file
// description of our own, which every holder's lock keeps out, this
// process's included.
bool folder_locked(const fs::path& data) {
    auto probe = platform::FileLock::try_lock(data / "backend.lock");
    return !probe && probe.error().held_elsewhere;
}

// A home set up here and running, whose runtime's restore and export take a
// while, so that a second verb comes while they run. Without `set_up`, the
// runtime is there but no home yet, and its start takes a while, so that a
// second verb comes while the setup runs.
struct HomeAtWork {
    Home home;

    explicit HomeAtWork(const main::testing::HomeOptions& options = {}, bool set_up = true) : home(options) {
        if (!set_up) {
            home.install_runtime(R"({"health_delay_ms": 1500})");
            home.start();
            EXPECT_TRUE(starts_ended());
            if (!home.has_window(std::string(shell::welcome_label))) {
                EXPECT_TRUE(shell::open_shell_window(*home.app, shell::welcome_label));
            }
            return;
        }
        home.install_runtime(R"({"desktop_home_restore_sleep_ms": 1000, "home_export_sleep_ms": 1000})");
        records::LocalState state;
        state.installed = state.run = true;
        EXPECT_TRUE(places::save_local_state(home.state_dir(), state));
        home.make_local_home();  // an installed home has its folder
        home.start();
        EXPECT_TRUE(home.until([&] { return home_phase(*home.app) == HomePhase::running; }, 60s))
            << "the home did not come up";
        EXPECT_TRUE(starts_ended());
        // The preferences' verbs come from the welcome window.
        EXPECT_TRUE(shell::open_shell_window(*home.app, shell::welcome_label));
        fs::create_directories(home.data_dir() / "home" / ".quillmar");
    }

    Reply call(const std::string& command, std::string args = "{}", std::chrono::milliseconds limit = 60s) {
        auto reply = home.driver.call(CallerSpec{.label = "welcome"}, command, std::move(args), limit);
        EXPECT_TRUE(reply.has_value()) << command << " was not answered within " << limit.count() << " ms";
        return reply.value_or(Reply{false, "unanswered"});
    }

    bool starts_ended(std::chrono::milliseconds limit = 60s) {
        return home.until([] { return backend_threads_running() == 0; }, limit);
    }

    // Once the verbs are over: no start on its way, and a moment for what
    // their ends posted.
    bool settled(std::chrono::milliseconds limit = 60s) {
        if (!starts_ended(limit)) return false;
        home.driver.pump_for(100ms);
        return starts_ended(limit);
    }
    void settle() { EXPECT_TRUE(settled()) << "a start still runs"; }

    LocalHome& local() const { return local_home(*home.app); }
    records::LocalState saved() const { return places::load_local_state(home.state_dir(), home.data_dir()); }

    // A backup archive holding a home with one marked file.
    fs::path archive(const std::string& seconds = "1700000000") {
        const fs::path archive = home.data_dir() / "backups" / ("quillmar-" + seconds + ".tar.gz");
        const fs::path staging = home.root() / ("staging-" + seconds);
        fs::create_directories(staging / "home" / ".quillmar");
        main::testing::write_file(staging / "home" / "restored.txt", "old days");
        fs::create_directories(archive.parent_path());
        EXPECT_EQ(qm::testing::run_program("/bin/tar", {"-czf", archive.string(), "-C", staging.string(), "home"}), 0);
        return archive;
    }

    std::size_t archives() const {
        std::size_t count = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(home.data_dir() / "backups", ec))
            if (entry.path().extension() == ".gz") ++count;
        return count;
    }
};

// Once the verbs have settled: the data folder is locked exactly while a
// backend of ours runs from it, at most one does, and a second program on
// the same folders neither ends that backend nor starts one of its own.
void expect_lock_follows_backend(HomeAtWork& h) {
    const fs::path home_folder = h.home.data_dir() / "home";
    const std::set<pid_t> backends = backends_in(home_folder);
    EXPECT_LE(backends.size(), 1u) << "more than one backend serves the home";
    EXPECT_EQ(folder_locked(h.home.data_dir()), !backends.empty())
        << (backends.empty() ? "the folder is locked with no backend running"
                             : "a backend runs from the folder and nobody holds its lock");
    if (backends.empty()) return;
    {
        Home second(main::testing::HomeOptions{.share_root = h.home.root()});
        second.start();
        ASSERT_TRUE(second.until([] { return backend_threads_running() == 0; }, 60s));
        second.driver.pump_for(50ms);
        EXPECT_NE(home_phase(*second.app), HomePhase::running) << "the second program runs the home too";
        EXPECT_EQ(backends_in(home_folder), backends) << "the second program ended the backend or started one";
    }
    EXPECT_EQ(backends_in(home_folder), backends) << "the backend did not outlive the second program";
    EXPECT_TRUE(folder_locked(h.home.data_dir()));
    EXPECT_EQ(home_phase(*h.home.app), HomePhase::running);
}

// The saved wish and the phase tell the same story: the home runs exactly
// when the wish says so, and a backend of ours serves it exactly then.
void expect_wish_and_phase_agree(HomeAtWork& h) {
    const bool wished = places::wished_to_run(h.saved(), h.home.app->clock().unix_ms());
    const HomePhase phase = home_phase(*h.home.app);
    EXPECT_EQ(phase == HomePhase::running, wished)
        << places::phase_word(phase) << " while the saved wish " << (wished ? "runs" : "keeps it stopped");
    EXPECT_EQ(children_in(h.home.data_dir() / "home"), wished ? 1u : 0u);
}

// The slow first verb, begun; `done` says when it has ended.
struct FirstVerb {
    const char* name;
    HomeWork work;
    // Whether the home is set up (and runs) before it; a setup starts from none.
    bool set_up;
    std::function<std::function<bool()>(HomeAtWork&)> begin;
    // What the home and its files are after it alone.
    std::function<void(HomeAtWork&)> check;
};

// The second verb, asked for while the first runs; it checks its own answer.
struct SecondVerb {
    const char* name;
    std::function<void(HomeAtWork&, HomeWork running)> run;
};

std::function<bool()> begin_setup(HomeAtWork& h) {
    auto pending = std::make_shared<PendingCall>(
        h.home.driver.invoke(CallerSpec{.label = "welcome"}, "local_server_install", R"({"choice":{"reach":false}})"));
    return [pending] { return pending->answered(); };
}

std::function<bool()> begin_restore(HomeAtWork& h) {
    const fs::path archive = h.archive();
    h.home.driver.answer_dialog({.confirmed = true});
    auto pending = std::make_shared<PendingCall>(h.home.driver.invoke(
        CallerSpec{.label = "welcome"}, "local_server_restore", nlohmann::json{{"file", archive.string()}}.dump()));
    return [pending] { return pending->answered(); };
}

std::function<bool()> begin_export(HomeAtWork& h) {
    auto moved = std::make_shared<std::atomic<bool>>(false);
    auto mover = std::make_shared<std::thread>([app = *h.home.app, moved] {
        shell::export_home_package(app);
        *moved = true;
    });
    // The question, then where the package goes.
    EXPECT_TRUE(h.home.until([&] { return h.home.driver.open_dialog_count() > 0; }));
    h.home.driver.answer_dialog({.confirmed = true});
    EXPECT_TRUE(h.home.until([&] { return h.home.driver.open_dialog_count() > 0; }));
    h.home.driver.answer_dialog({.confirmed = true, .path = h.home.root() / "package.tar.gz"});
    // Its last word (where the package went) is acknowledged too.
    return [moved, mover, &driver = h.home.driver] {
        if (driver.open_dialog_count() > 0) driver.answer_dialog({.confirmed = true});
        if (!*moved) return false;
        if (mover->joinable()) mover->join();
        return true;
    };
}

void expect_busy(const Reply& reply, HomeWork running) {
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, nlohmann::json(home_busy_text(running)).dump());
}

// The home runs once, from `home`, as the last word of the verbs.
void expect_running_once(HomeAtWork& h) {
    EXPECT_TRUE(h.home.until([&] { return home_phase(*h.home.app) == HomePhase::running; }, 60s))
        << places::phase_word(home_phase(*h.home.app));
    EXPECT_EQ(children_in(h.home.data_dir() / "home"), 1u) << "the home does not run once";
}

// The slow first verbs, and what each alone leaves.
const std::vector<FirstVerb>& first_verbs() {
    static const std::vector<FirstVerb> firsts = {
        {"setup", HomeWork::setup, false, begin_setup,
         [](HomeAtWork& h) {
             const auto state = h.saved();
             EXPECT_TRUE(state.installed);
             EXPECT_TRUE(state.run);
             expect_running_once(h);
         }},
        {"restore", HomeWork::restore, true, begin_restore,
         [](HomeAtWork& h) {
             EXPECT_TRUE(fs::exists(h.home.data_dir() / "home" / "restored.txt"));
             const auto state = h.saved();
             EXPECT_TRUE(state.installed);
             EXPECT_FALSE(state.erased.has_value());
             expect_running_once(h);
         }},
        {"export", HomeWork::export_home, true, begin_export,
         [](HomeAtWork& h) {
             EXPECT_TRUE(fs::exists(h.home.root() / "package.tar.gz"));
             const auto state = h.saved();
             EXPECT_FALSE(state.installed);
             EXPECT_FALSE(state.run);
             EXPECT_FALSE(state.url.has_value());
             EXPECT_EQ(home_phase(*h.home.app), HomePhase::off);
             EXPECT_EQ(children_in(h.home.data_dir() / "home"), 0u) << "a backend runs after the export";
         }},
    };
    return firsts;
}

// The second verbs, each from another window while a first one runs.
const std::vector<SecondVerb>& second_verbs() {
    static const std::vector<SecondVerb> seconds = {
        {"start", [](HomeAtWork& h, HomeWork) { EXPECT_TRUE(h.call("local_server_start").ok); }},
        {"restart", [](HomeAtWork& h, HomeWork) { EXPECT_TRUE(h.call("local_server_restart").ok); }},
        {"the menu's connect", [](HomeAtWork& h, HomeWork) { h.home.driver.click_menu("connect"); }},
        {"erase", [](HomeAtWork& h, HomeWork running) { expect_busy(h.call("local_server_erase"), running); }},
        {"backup", [](HomeAtWork& h, HomeWork running) { expect_busy(h.call("local_server_backup"), running); }},
        {"restore",
         [](HomeAtWork& h, HomeWork running) {
             const fs::path archive = h.archive("1700000001");
             const std::size_t asked = h.home.driver.dialogs_shown().size();
             expect_busy(h.call("local_server_restore", nlohmann::json{{"file", archive.string()}}.dump()), running);
             EXPECT_EQ(h.home.driver.dialogs_shown().size(), asked) << "a refused restore asked first";
         }},
        {"setup",
         [](HomeAtWork& h, HomeWork running) {
             const Reply reply = h.call("local_server_install", R"({"choice":{"reach":false}})");
             // A setup meets its own refusal first.
             if (running == HomeWork::setup) {
                 EXPECT_FALSE(reply.ok);
                 EXPECT_EQ(reply.json, nlohmann::json(std::string(shell::setup_busy)).dump());
             } else {
                 expect_busy(reply, running);
             }
         }},
    };
    return seconds;
}

using VerbPair = std::tuple<std::size_t, std::size_t>;
struct HomeWorkPairs : ::testing::TestWithParam<VerbPair> {};

TEST_P(HomeWorkPairs, TheSecondVerbWaitsOrIsRefusedAndTheFirstVerbsWordStands) {
    const FirstVerb& first = first_verbs().at(std::get<0>(GetParam()));
    const SecondVerb& second = second_verbs().at(std::get<1>(GetParam()));
    HomeAtWork h({}, first.set_up);
    const auto done = first.begin(h);
    // Begun, and the home that ran before it stopped (a setup starts its own).
    ASSERT_TRUE(h.home.until(
        [&] {
            return h.local().work() == first.work &&
                   (!first.set_up || home_phase(*h.home.app) == HomePhase::stopped);
        },
        30s))
        << "the work never began";
    second.run(h, first.work);
    // While the first runs, no backend comes up from the home it works on.
    for (int i = 0; first.set_up && i < 5; ++i) {
        h.home.driver.pump_for(50ms);
        const std::size_t backends = children_in(h.home.data_dir() / "home");
        const HomePhase phase = home_phase(*h.home.app);
        // Seen after the work ended: that is the work's own start.
        if (h.local().work() != first.work) break;
        EXPECT_EQ(backends, 0u) << "a backend runs during the work";
        EXPECT_TRUE(phase != HomePhase::running && phase != HomePhase::starting) << places::phase_word(phase);
        EXPECT_TRUE(folder_locked(h.home.data_dir())) << "the work let go of the folder";
    }
    ASSERT_TRUE(h.home.until(done, 60s)) << "the first verb never ended";
    h.settle();
    first.check(h);
    expect_lock_follows_backend(h);
}

INSTANTIATE_TEST_SUITE_P(EachPair, HomeWorkPairs,
                         ::testing::Combine(::testing::Range<std::size_t>(0, first_verbs().size()),
                                            ::testing::Range<std::size_t>(0, second_verbs().size())),
                         [](const ::testing::TestParamInfo<VerbPair>& info) {
                             std::string name = std::string(first_verbs().at(std::get<0>(info.param)).name) + "_then_" +
                                                second_verbs().at(std::get<1>(info.param)).name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// A stop during a restore has the last word: the restored home stays stopped.
TEST(HomeWork, AStopDuringTheWorkKeepsTheHomeStoppedAfterIt) {
    HomeAtWork h;
    const auto done = begin_restore(h);
    ASSERT_TRUE(h.home.until([&] { return h.local().work() == HomeWork::restore; }, 30s));
    EXPECT_TRUE(h.call("local_server_stop", R"({"forget":false,"minutes":60})").ok);
    ASSERT_TRUE(h.home.until(done, 60s));
    ASSERT_TRUE(h.starts_ended());
    h.home.driver.pump_for(100ms);
    EXPECT_TRUE(fs::exists(h.home.data_dir() / "home" / "restored.txt"));
    EXPECT_EQ(home_phase(*h.home.app), HomePhase::stopped);
    EXPECT_EQ(children_in(h.home.data_dir() / "home"), 0u);
    EXPECT_TRUE(h.saved().held);
}

// A second program on the same folders, while the first runs its home: every
// verb that would move, read or replace the home is refused, and nothing of
// the first program's home moves.
TEST(HomeWork, ASecondProgramWorksOnNoHomeTheFirstRuns) {
    HomeAtWork first;
    Home second(main::testing::HomeOptions{.share_root = first.home.root()});
    second.start();
    second.driver.pump();
    ASSERT_TRUE(second.until([] { return backend_threads_running() == 0; }, 60s));
    if (!second.has_window("welcome")) {
        ASSERT_TRUE(shell::open_shell_window(*second.app, shell::welcome_label));
    }
    const fs::path archive = first.archive();
    const std::string key = main::testing::read_file(first.home.data_dir() / "owner-key");

    struct Case {
        const char* name;
        std::function<Reply()> verb;
        std::string refusal;
    };
    const std::string elsewhere = nlohmann::json(std::string(folder_in_use_elsewhere)).dump();
    const auto call = [&](const std::string& command, std::string args = "{}") {
        return second.driver.call(CallerSpec{.label = "welcome"}, command, std::move(args), 60s)
            .value_or(Reply{false, "unanswered"});
    };
    const Case cases[] = {
        {"erase", [&] { return call("local_server_erase"); }, R"("held")"},
        {"backup", [&] { return call("local_server_backup"); }, elsewhere},
        {"restore",
         [&] {
             second.driver.answer_dialog({.confirmed = true});
             return call("local_server_restore", nlohmann::json{{"file", archive.string()}}.dump());
         },
         elsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = c.verb();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json, c.refusal);
        EXPECT_TRUE(fs::exists(first.home.data_dir() / "home" / ".quillmar"));
        EXPECT_FALSE(fs::exists(first.home.data_dir() / "home" / "restored.txt"));
        EXPECT_EQ(main::testing::read_file(first.home.data_dir() / "owner-key"), key);
        EXPECT_EQ(home_phase(*first.home.app), HomePhase::running);
        EXPECT_EQ(children_in(first.home.data_dir() / "home"), 1u);
    }
    // The export from the menu says so in its dialog and moves nothing. Every
    // dialog is answered until it has ended (a wait that runs out dismisses
    // what is open), so a wrong turn fails here instead of hanging.
    std::atomic<bool> moved{false};
    std::thread mover([app = *second.app, &moved] {
        shell::export_home_package(app);
        moved = true;
    });
    const bool ended = second.until(
        [&] {
            if (second.driver.open_dialog_count() > 0)
                second.driver.answer_dialog({.confirmed = true, .path = second.root() / "package.tar.gz"});
            return moved.load();
        },
        60s);
    mover.join();
    EXPECT_TRUE(ended) << "the export never ended";
    const auto shown = second.driver.dialogs_shown();
    ASSERT_FALSE(shown.empty());
    const auto* last = std::get_if<framework::MessageDialog>(&shown.back());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->message, folder_in_use_elsewhere);
    EXPECT_FALSE(fs::exists(second.root() / "package.tar.gz"));
    EXPECT_TRUE(fs::exists(first.home.data_dir() / "home" / ".quillmar"));
    expect_lock_follows_backend(first);
}

// A stop, a hold or a start from a program that does not hold the folder,
// while another runs the home from it, is refused and changes nothing: the
// saved wish stays, so the home still starts at the next launch.
TEST(HomeWork, ASecondProgramNeitherStopsNorHoldsTheHomeTheFirstRuns) {
    HomeAtWork first;
    Home second(main::testing::HomeOptions{.share_root = first.home.root()});
    second.start();
    ASSERT_TRUE(second.until([] { return backend_threads_running() == 0; }, 60s));
    if (!second.has_window("welcome")) {
        ASSERT_TRUE(shell::open_shell_window(*second.app, shell::welcome_label));
    }
    const std::string saved = main::testing::read_file(first.home.state_dir() / "local-server.json");
    const std::string elsewhere = nlohmann::json(std::string(folder_in_use_elsewhere)).dump();
    const std::pair<const char*, const char*> verbs[] = {
        {"local_server_stop", R"({"forget":true})"},
        {"local_server_stop", R"({"forget":false})"},
        {"local_server_stop", R"({"forget":false,"minutes":30})"},
        {"local_server_start", "{}"},
    };
    for (const auto& [command, args] : verbs) {
        SCOPED_TRACE(std::string(command) + " " + args);
        const auto reply = second.driver.call(CallerSpec{.label = "welcome"}, command, args, 30s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->json, elsewhere);
        EXPECT_EQ(main::testing::read_file(first.home.state_dir() / "local-server.json"), saved);
        EXPECT_EQ(home_phase(*first.home.app), HomePhase::running);
        EXPECT_EQ(children_in(first.home.data_dir() / "home"), 1u);
    }
    // The program that holds the folder stops it as before.
    EXPECT_TRUE(first.call("local_server_stop", R"({"forget":false})").ok);
    EXPECT_TRUE(first.saved().held);
    first.settle();
    expect_lock_follows_backend(first);
}

// A second program's stops and holds meet the first program's start at
// every moment of it: whichever holds the folder first has its word, and
// afterwards the first program's home runs exactly when its saved wish says
// so (never "held" while it runs, never a start lost to a torn file).
TEST(HomeWork, ASecondProgramsStopsMeetingTheFirstsStartLeaveWishAndPhaseAgreeing) {
    HomeAtWork first;
    Home second(main::testing::HomeOptions{.share_root = first.home.root()});
    second.start();
    ASSERT_TRUE(second.until([] { return backend_threads_running() == 0; }, 60s));
    if (!second.has_window("welcome")) {
        ASSERT_TRUE(shell::open_shell_window(*second.app, shell::welcome_label));
    }
    const char* stops[] = {R"({"forget":false})", R"({"forget":true})", R"({"forget":false,"minutes":30})"};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_TRUE(first.call("local_server_stop", R"({"forget":true})").ok);
        first.settle();
        std::optional<PendingCall> start, stop;
        {
            // Both verbs come while the state files are kept from them, so
            // that each meets the other half way: whichever holds the folder
            // first has its word.
            const auto files = places::lock_state_files(first.home.state_dir());
            ASSERT_TRUE(files.has_value());
            start.emplace(first.home.driver.invoke(CallerSpec{.label = "welcome"}, "local_server_start", "{}"));
            second.driver.pump_for(std::chrono::milliseconds(round * 3));
            stop.emplace(second.driver.invoke(CallerSpec{.label = "welcome"}, "local_server_stop", stops[round % 3]));
            second.driver.pump_for(std::chrono::milliseconds(round * 3));
        }
        ASSERT_TRUE(first.home.until(
            [&] {
                second.driver.pump();
                return start->answered() && stop->answered();
            },
            30s));
        EXPECT_TRUE(start->reply()->ok) << start->reply()->json;
        if (!stop->reply()->ok) {
            EXPECT_EQ(stop->reply()->json, nlohmann::json(std::string(folder_in_use_elsewhere)).dump());
        }
        first.settle();
        expect_wish_and_phase_agree(first);
    }
}

// A start asked for while the first setup runs, before the setup has saved
// anything (the state files are kept from it meanwhile), is answered at once
// and goes with the setup: the home runs once, as the setup alone leaves it.
TEST(HomeWork, AStartDuringTheFirstSetupGoesWithTheSetup) {
    HomeAtWork h({}, false);
    std::optional<PendingCall> setup;
    {
        const auto files = places::lock_state_files(h.home.state_dir());
        ASSERT_TRUE(files.has_value());
        setup.emplace(h.home.driver.invoke(CallerSpec{.label = "welcome"}, "local_server_install",
                                           R"({"choice":{"reach":false}})"));
        ASSERT_TRUE(h.home.until([&] { return h.local().work() == HomeWork::setup; }, 30s));
        const Reply start = h.call("local_server_start", "{}", 5s);
        EXPECT_TRUE(start.ok) << start.json;
        EXPECT_FALSE(fs::exists(h.home.state_dir() / "local-server.json")) << "something was saved before the setup";
    }
    ASSERT_TRUE(h.home.until([&] { return setup->answered(); }, 60s));
    EXPECT_TRUE(setup->reply()->ok) << setup->reply()->json;
    h.settle();
    EXPECT_TRUE(h.saved().installed);
    expect_running_once(h);
    expect_wish_and_phase_agree(h);
    const auto phases = h.home.phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "starting"), 1) << ::testing::PrintToString(phases);
}

// A setup that fails takes the start asked for during it along: nothing
// runs a home that was never set up, whether the setup failed at its own
// start or before it.
TEST(HomeWork, AStartDuringAFailedFirstSetupEndsWithIt) {
    struct Case {
        const char* name;
        std::function<void(HomeAtWork&)> fail;
        long starts;  // how often the home was starting
    };
    const Case cases[] = {
        {"at its start",
         [](HomeAtWork& h) {
             main::testing::write_file(h.home.resources() / "runtime" / "standin-faults.json",
                                       R"({"exit_after_ticket": 3})");
         },
         1},
        {"before its start",
         [](HomeAtWork& h) { fs::create_directories(h.home.state_dir() / "local-server.json"); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomeAtWork h({}, false);
        c.fail(h);
        std::optional<PendingCall> setup;
        {
            const auto files = places::lock_state_files(h.home.state_dir());
            ASSERT_TRUE(files.has_value());
            setup.emplace(h.home.driver.invoke(CallerSpec{.label = "welcome"}, "local_server_install",
                                               R"({"choice":{"reach":false}})"));
            ASSERT_TRUE(h.home.until([&] { return h.local().work() == HomeWork::setup; }, 30s));
            EXPECT_TRUE(h.call("local_server_start", "{}", 5s).ok);
        }
        ASSERT_TRUE(h.home.until([&] { return setup->answered(); }, 60s));
        EXPECT_FALSE(setup->reply()->ok);
        h.settle();
        EXPECT_NE(home_phase(*h.home.app), HomePhase::running);
        EXPECT_EQ(children_in(h.home.data_dir() / "home"), 0u);
        const auto phases = h.home.phases();
        EXPECT_EQ(std::count(phases.begin(), phases.end(), "starting"), c.starts)
            << "the start asked for meanwhile ran too: " << ::testing::PrintToString(phases);
    }
}

// The file's inode (0 when there is none).
ino_t inode_of(const std::filesystem::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A restart starts the home whatever the saved wish says, and writes
// nothing: a stop or a hold stays saved, byte for byte, so the next launch
// still honours it.
TEST(HomeWork, ARestartRunsTheHomeWhateverTheWishAndWritesNothing) {
    struct Case {
        const char* name;
        const char* stop;  // none: left running
    };
    const Case cases[] = {
        {"stopped", R"({"forget":true})"},
        {"held", R"({"forget":false})"},
        {"held for a while", R"({"forget":false,"minutes":30})"},
        {"running", nullptr},
    };
    // A row ends at its first failure, and each of its waits is short enough
    // that a failed row leaves the rows after it time to run within the
    // test's bound.
    constexpr auto row_wait = 15s;
    HomeAtWork h;
    const auto row = [&](const Case& c) {
        const auto running = [&] {
            return h.home.until([&] { return home_phase(*h.home.app) == HomePhase::running; }, row_wait);
        };
        if (c.stop) {
            ASSERT_TRUE(h.call("local_server_stop", c.stop, row_wait).ok);
        }
        ASSERT_TRUE(h.settled(row_wait)) << "a start still runs";
        const std::string saved = main::testing::read_file(h.home.state_dir() / "local-server.json");
        const ino_t saved_as = inode_of(h.home.state_dir() / "local-server.json");
        ASSERT_TRUE(h.call("local_server_restart", "{}", row_wait).ok);
        ASSERT_TRUE(h.settled(row_wait)) << "a start still runs";
        ASSERT_TRUE(running()) << places::phase_word(home_phase(*h.home.app));
        EXPECT_EQ(children_in(h.home.data_dir() / "home"), 1u) << "the home does not run once";
        EXPECT_EQ(main::testing::read_file(h.home.state_dir() / "local-server.json"), saved);
        // Not even the same bytes again: every save puts a new file in place.
        EXPECT_EQ(inode_of(h.home.state_dir() / "local-server.json"), saved_as) << "the restart saved the state";
        ASSERT_TRUE(h.call("local_server_start", "{}", row_wait).ok);
        ASSERT_TRUE(running());
        ASSERT_TRUE(h.settled(row_wait)) << "a start still runs";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        row(c);
    }
}

// Which program the data folder's claim record names, by its process id; 0 when there is none.
pid_t claimed_by(const fs::path& data) {
    const auto text = platform::read_file(data / "claim.pid", 4096);
    if (!text) return 0;
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("owner")) return -1;
    return json["owner"].value("pid", -1);
}

// From the backend's stop until the home runs again, through the gaps where
// neither the backend's nor the work child's record is there, the claim
// names this program; once the restart's backend is recorded it goes.
TEST(HomeWork, TheClaimNamesThisProgramFromTheBackendsStopUntilTheHomeRunsAgain) {
    HomeAtWork h;
    const fs::path data = h.home.data_dir();
    struct Seen {
        pid_t claim;
        bool backend_record;
        bool work_record;
    };
    std::mutex m;
    std::map<std::string, Seen> seen;
    const auto look = [&](const std::string& moment) {
        std::lock_guard lock(m);
        seen[moment] = {claimed_by(data), fs::exists(data / "backend.pgid"), fs::exists(data / "work.pgid")};
    };
    hold_work_at(*h.home.app, [&](WorkMoment moment) {
        look(moment == WorkMoment::home_stopped ? "the backend stopped" : "before the restart");
    });
    h.home.app->state<work::ChildWork>().hold_records([&](work::ChildMoment, pid_t) { look("the tar's record gone"); });
    const std::set<pid_t> before = backends_in(data / "home");
    ASSERT_TRUE(h.call("local_server_backup").ok);
    ASSERT_TRUE(h.home.until([&] { return home_phase(*h.home.app) == HomePhase::running; }, 60s));
    h.settle();
    {
        std::lock_guard lock(m);
        for (const char* moment : {"the backend stopped", "the tar's record gone", "before the restart"}) {
            SCOPED_TRACE(moment);
            ASSERT_TRUE(seen.contains(moment)) << "the work never came there";
            EXPECT_EQ(seen[moment].claim, ::getpid());
            EXPECT_FALSE(seen[moment].backend_record);
            EXPECT_FALSE(seen[moment].work_record);
        }
    }
    EXPECT_NE(backends_in(data / "home"), before) << "the backend was not started again";
    EXPECT_EQ(claimed_by(data), 0) << "the claim stays while the home runs";
    EXPECT_TRUE(fs::exists(data / "backend.pgid"));
}

// A claim that cannot be written stops nothing: the work is refused, and a
// restart leaves the running backend as it was.
TEST(HomeWork, AClaimThatCannotBeWrittenStopsNothing) {
    HomeAtWork h;
    const fs::path data = h.home.data_dir();
    // A folder where the record goes: it cannot be put there.
    fs::create_directories(data / "claim.pid" / "in-the-way");
    const std::set<pid_t> before = backends_in(data / "home");
    ASSERT_EQ(before.size(), 1u);
    const Reply backup = h.call("local_server_backup");
    EXPECT_FALSE(backup.ok) << backup.json;
    h.settle();
    EXPECT_EQ(home_phase(*h.home.app), HomePhase::running);
    EXPECT_EQ(backends_in(data / "home"), before) << "the backup stopped the home";
    EXPECT_EQ(h.archives(), 0u);
    ASSERT_TRUE(h.call("local_server_restart").ok);
    h.settle();
    EXPECT_EQ(home_phase(*h.home.app), HomePhase::running);
    EXPECT_EQ(backends_in(data / "home"), before) << "the restart stopped the home";
    fs::remove_all(data / "claim.pid");
}

// A start that follows the saved wish (the launch's) and waited for another
// program's moment on the folder reads the wish again once it has the
// folder: the hold that program saved meanwhile keeps the home stopped.
TEST(HomeWork, ALaunchStartThatWaitedForTheFolderFollowsAHoldSavedMeanwhile) {
    Home home;
    home.install_runtime();
    records::LocalState state;
    state.installed = state.run = true;
    ASSERT_TRUE(places::save_local_state(home.state_dir(), state));
    home.make_local_home();
    // Long enough that the start waits for the other program, never gives up.
    local_home(home.build()).set_folder_wait(60s);
    // The other program's moment: it holds the folder while it saves its hold.
    std::optional<platform::FileLock> other;
    {
        auto taken = platform::FileLock::try_lock(home.data_dir() / "backend.lock");
        ASSERT_TRUE(taken.has_value()) << taken.error().text;
        other.emplace(std::move(*taken));
    }
    home.start();
    // Past "starting" it waits for the folder.
    ASSERT_TRUE(home.until([&] { return home_phase(*home.app) == HomePhase::starting; }, 30s));
    state.held = true;
    ASSERT_TRUE(places::save_local_state(home.state_dir(), state));
    const std::string saved = main::testing::read_file(home.state_dir() / "local-server.json");
    other.reset();
    ASSERT_TRUE(home.until([] { return backend_threads_running() == 0; }, 60s));
    home.driver.pump_for(50ms);
    EXPECT_EQ(home_phase(*home.app), HomePhase::stopped);
    EXPECT_EQ(children_in(home.data_dir() / "home"), 0u) << "the start ran a home the other program held";
    EXPECT_EQ(main::testing::read_file(home.state_dir() / "local-server.json"), saved);
    EXPECT_FALSE(folder_locked(home.data_dir())) << "the folder stayed held with no backend";
}

// Work on a running home hands the start at its end the folder it holds:
// no moment between the work's end and that start lets another program
// take the folder (the start finds it held already when it begins).
TEST(HomeWork, TheStartAfterWorkGetsTheFolderWithoutItBeingLetGo) {
    HomeAtWork h;
    std::mutex m;
    std::vector<bool> held_when_starting;
    h.home.app->state<BackendEvents>().on_phase([&](const framework::App& app, HomePhase phase) {
        if (phase != HomePhase::starting) return;
        std::lock_guard lock(m);
        held_when_starting.push_back(local_home(app).holds_folder());
    });
    const Reply backup = h.call("local_server_backup");
    EXPECT_TRUE(backup.ok) << backup.json;
    h.settle();
    expect_running_once(h);
    std::lock_guard lock(m);
    EXPECT_EQ(held_when_starting, std::vector<bool>{true}) << "the folder was let go before the start after the work";
}

// A restore an earlier, killed run left going in the data folder: python,
// in a group of its own, its parent gone, working in `data` until a file
// named "go" appears there, or for `lasts` when given. Its record says to
// let it finish.
struct EarlierRestore {
    pid_t pid = 0;
    platform::UniqueFd pidfd;

    explicit EarlierRestore(const places::HomeLayout& layout, std::optional<std::chrono::seconds> lasts = {}) {
        constexpr const char* launcher = R"py(
import os, sys, time
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.chdir(sys.argv[1])
    # Told only once it is in place, in a group of its own and working in
    # the data folder, which is what a settle looks for.
    print(os.getpid(), flush=True)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    end = time.monotonic() + float(sys.argv[2])
    while time.monotonic() < end:
        if os.path.exists("go"):
            os._exit(0)
        time.sleep(0.01)
    os._exit(0 if sys.argv[3] == "done" else 1)
)py";
        platform::Command command("/usr/bin/python3");
        command.args({"-c", launcher, layout.data.string(), std::to_string(lasts ? lasts->count() : 600),
                      lasts ? "done" : "stuck"});
        command.stdin_to(platform::Stdio::null()).stdout_to(platform::Stdio::pipe());
        auto child = platform::spawn(command);
        EXPECT_TRUE(child.has_value());
        if (!child) return;
        std::string out;
        (void)platform::drain_child_output(*child, [&](std::string_view piece) { out.append(piece); });
        (void)child->wait();
        pid = std::atoi(out.c_str());
        EXPECT_GT(pid, 1) << out;
        pidfd = platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        const auto python = platform::executable_run_for("/usr/bin/python3");
        EXPECT_TRUE(python.has_value());
        if (!python || !pidfd) return;
        // Kept as the killed run left it: the record goes with its last copy here.
        {
            const auto record = backend::record_work_group(layout, pid, *python, backend::WorkKind::restore);
            EXPECT_TRUE(record.has_value());
            fs::copy_file(layout.work_group(), layout.data / "left");
        }
        fs::rename(layout.data / "left", layout.work_group());
    }
    ~EarlierRestore() {
        if (!pidfd) return;
        // One that a settle found already on its way out (its working folder
        // gone) may take a moment to end on a busy machine; one left running
        // runs for minutes.
        pollfd watch{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
        if (::poll(&watch, 1, 2000) > 0) return;
        ADD_FAILURE() << "the earlier run's restore was left running";
        (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    }
    bool runs() const {
        pollfd watch{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
        return pidfd && ::poll(&watch, 1, 0) == 0;
    }
};

// Work claimed on a folder that nothing of this program has put right (no
// launch settled it) and that a killed run's restore still works on: the
// claim puts the folder right itself, so it answers only once that restore
// has finished, and no later than its own end allows.
TEST(HomeWork, WorkClaimedOnAFolderNoLaunchSettledWaitsForTheKilledRunsWork) {
    constexpr auto lasts = 3s;
    // How long after that restore's end the claim may take to answer.
    constexpr auto answered_within = lasts + 5s;
    Home home;
    fs::create_directories(home.data_dir());
    framework::App& app = home.build();
    const places::HomeLayout layout{home.data_dir()};
    EarlierRestore earlier(layout, lasts);
    ASSERT_TRUE(earlier.runs());
    std::atomic<bool> claimed{false};
    bool ran_when_claimed = true;
    std::thread work([&] {
        auto claim = claim_home_for_work(app, HomeWork::export_home);
        ran_when_claimed = earlier.runs();
        EXPECT_TRUE(claim.has_value()) << (claim ? "" : claim.error().text);
        if (claim) claim->keep_stopped();
        claimed = true;
    });
    const bool in_time = home.until([&] { return claimed.load(); }, answered_within);
    if (!in_time) (void)::syscall(SYS_pidfd_send_signal, earlier.pidfd.get(), SIGKILL, nullptr, 0);
    work.join();
    EXPECT_TRUE(in_time) << "the claim did not answer within " << answered_within.count() << " s";
    EXPECT_FALSE(ran_when_claimed) << "the work began while the killed run's restore still ran";
    EXPECT_FALSE(fs::exists(layout.work_group())) << "the killed run's record was left";
}

// A settle called off while what a killed run left still runs leaves the
// folder counted as not put right, under the same lock: the next claim or
// start puts it right; one let finish counts.
TEST(HomeWork, AFolderCountsAsPutRightOnlyOnceItsSettleSucceeded) {
    struct Case {
        const char* name;
        bool called_off;
        bool settled;
    };
    const Case cases[] = {
        {"called off while the killed run's restore runs", true, false},
        {"that restore let finish", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        fs::create_directories(home.data_dir());
        framework::App& app = home.build();
        const places::HomeLayout layout{home.data_dir()};
        LocalHome& owner = local_home(app);
        ASSERT_TRUE(owner.hold_folder(layout.lock_file()).has_value());
        EarlierRestore earlier(layout);
        ASSERT_TRUE(earlier.runs());
        if (!c.called_off) main::testing::write_file(layout.data / "go", "");
        const auto settled = settle_home_folder(app, layout, [&] { return c.called_off; });
        EXPECT_EQ(settled.has_value(), c.settled) << (settled ? "" : settled.error());
        EXPECT_TRUE(owner.holds_folder());
        EXPECT_EQ(owner.folder_settled(), c.settled);
        if (c.called_off) {
            EXPECT_TRUE(earlier.runs());
            main::testing::write_file(layout.data / "go", "");
            EXPECT_TRUE(home.until([&] { return !earlier.runs(); }, 30s)) << "the earlier restore did not end";
        }
    }
}

// Work that finds the folder free first lets a restore an earlier run left
// finish. It waits for that beside the verbs: a stop meanwhile is answered
// at once and has its word once the work is over, and the status names the
// work all along.
TEST(HomeWork, WorkWaitingForAnEarlierRunsRestoreHoldsUpNoVerb) {
    HomeAtWork h;
    EXPECT_TRUE(h.call("local_server_stop", R"({"forget":true})").ok);
    h.settle();
    ASSERT_FALSE(folder_locked(h.home.data_dir())) << "the folder is not free";
    const places::HomeLayout layout{h.home.data_dir()};
    EarlierRestore earlier(layout);
    ASSERT_TRUE(earlier.runs());

    PendingCall backup = h.home.driver.invoke(CallerSpec{.label = "welcome"}, "local_server_backup", "{}");
    ASSERT_TRUE(h.home.until([&] { return h.local().work() == HomeWork::backup; }, 30s));
    const Reply status = h.call("local_server_status", "{}", 5s);
    ASSERT_TRUE(status.ok) << status.json;
    EXPECT_EQ(nlohmann::json::parse(status.json).value("work", ""), "backup");
    EXPECT_TRUE(h.call("local_server_stop", R"({"forget":false})", 5s).ok);
    EXPECT_TRUE(h.saved().held);
    EXPECT_TRUE(earlier.runs()) << "the earlier restore was not let finish";
    EXPECT_FALSE(backup.answered()) << "the backup did not wait for the earlier restore";

    main::testing::write_file(layout.data / "go", "");
    ASSERT_TRUE(h.home.until([&] { return backup.answered(); }, 60s));
    EXPECT_TRUE(backup.reply()->ok) << backup.reply()->json;
    EXPECT_FALSE(earlier.runs());
    h.settle();
    EXPECT_EQ(home_phase(*h.home.app), HomePhase::stopped);
    expect_wish_and_phase_agree(h);
    expect_lock_follows_backend(h);
}

// Work that follows work at once (a double click on "Back up now", a start
// and then a backup): the later work counts the start the earlier one made,
// not yet seen in the phase, as the home in use; it stops that start and
// starts the home again at its end.
TEST(HomeWork, WorkThatFollowsWorkAtOnceLeavesTheHomeRunningOnce) {
    struct Case {
        const char* name;
        bool running_before;
        std::function<void(HomeAtWork&)> first;
    };
    const Case cases[] = {
        {"backup then backup", true,
         [](HomeAtWork& h) {
             const Reply first = h.call("local_server_backup");
             ASSERT_TRUE(first.ok);
             // Archives are named by the second: the next one, within it, gets the name free.
             const fs::path archive = nlohmann::json::parse(first.json).get<std::string>();
             fs::rename(archive, archive.parent_path() / "first.tar.gz");
         }},
        {"start then backup", false, [](HomeAtWork& h) { EXPECT_TRUE(h.call("local_server_start").ok); }},
        {"restore then backup", true,
         [](HomeAtWork& h) {
             const fs::path archive = h.archive();
             h.home.driver.answer_dialog({.confirmed = true});
             EXPECT_TRUE(h.call("local_server_restore", nlohmann::json{{"file", archive.string()}}.dump()).ok);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomeAtWork h;
        if (!c.running_before) {
            EXPECT_TRUE(h.call("local_server_stop", R"({"forget":true})").ok);
            h.settle();
            ASSERT_EQ(children_in(h.home.data_dir() / "home"), 0u);
        }
        c.first(h);
        const Reply backup = h.call("local_server_backup");
        EXPECT_TRUE(backup.ok) << backup.json;
        h.settle();
        expect_running_once(h);
        EXPECT_TRUE(h.saved().run);
        expect_lock_follows_backend(h);
    }
}

// Verbs from the pages while a backup's tar hangs: none waits behind the
// work. A stop or hold is recorded, a start happens at the work's end, and
// any other work is refused at once, with nothing of it run later.
TEST(HomeWork, NoVerbWaitsBehindABackup) {
    constexpr auto bound = 5s;  // the tar below waits up to 10 s
    const auto menu_refusal = [bound](HomeAtWork& h, void (*move)(const framework::App&)) {
        std::atomic<bool> ended{false};
        std::thread mover([app = *h.home.app, move, &ended] {
            move(app);
            ended = true;
        });
        const bool answered = h.home.until(
            [&] {
                if (h.home.driver.open_dialog_count() > 0) h.home.driver.answer_dialog({.confirmed = false});
                return ended.load();
            },
            bound);
        mover.join();
        EXPECT_TRUE(answered) << "the menu's verb waited for the backup";
        const auto shown = h.home.driver.dialogs_shown();
        ASSERT_EQ(shown.size(), 1u) << "it asked something before it was refused";
        const auto* said = std::get_if<framework::MessageDialog>(&shown.back());
        ASSERT_NE(said, nullptr);
        EXPECT_EQ(said->message, home_busy_text(HomeWork::backup));
    };
    struct Case {
        const char* name;
        std::function<void(HomeAtWork&)> verb;  // answered within the bound
        std::function<void(HomeAtWork&)> after;  // once the backup has ended
        bool as_wished = true;  // the home then runs exactly when the saved wish says so
    };
    const Case cases[] = {
        {"stop", [&](HomeAtWork& h) { EXPECT_TRUE(h.call("local_server_stop", R"({"forget":true})", bound).ok); },
         [](HomeAtWork& h) {
             EXPECT_EQ(home_phase(*h.home.app), HomePhase::stopped);
             EXPECT_EQ(children_in(h.home.data_dir() / "home"), 0u);
             EXPECT_FALSE(h.saved().run);
         }},
        {"hold",
         [&](HomeAtWork& h) { EXPECT_TRUE(h.call("local_server_stop", R"({"forget":false,"minutes":60})", bound).ok); },
         [](HomeAtWork& h) {
             EXPECT_EQ(home_phase(*h.home.app), HomePhase::stopped);
             EXPECT_EQ(children_in(h.home.data_dir() / "home"), 0u);
             EXPECT_TRUE(h.saved().held);
         }},
        {"start", [&](HomeAtWork& h) { EXPECT_TRUE(h.call("local_server_start", "{}", bound).ok); }, expect_running_once},
        // The last word of the two stands.
        {"start then stop",
         [&](HomeAtWork& h) {
             EXPECT_TRUE(h.call("local_server_start", "{}", bound).ok);
             EXPECT_TRUE(h.call("local_server_stop", R"({"forget":true})", bound).ok);
         },
         [](HomeAtWork& h) {
             EXPECT_EQ(home_phase(*h.home.app), HomePhase::stopped);
             EXPECT_EQ(children_in(h.home.data_dir() / "home"), 0u);
             EXPECT_FALSE(h.saved().run);
         }},
        {"hold then start",
         [&](HomeAtWork& h) {
             EXPECT_TRUE(h.call("local_server_stop", R"({"forget":false})", bound).ok);
             EXPECT_TRUE(h.call("local_server_start", "{}", bound).ok);
         },
         [](HomeAtWork& h) {
             expect_running_once(h);
             EXPECT_FALSE(h.saved().held);
         }},
        // A restart runs the home whatever the wish: the stop stays saved.
        {"stop then restart",
         [&](HomeAtWork& h) {
             EXPECT_TRUE(h.call("local_server_stop", R"({"forget":true})", bound).ok);
             EXPECT_TRUE(h.call("local_server_restart", "{}", bound).ok);
         },
         [](HomeAtWork& h) {
             expect_running_once(h);
             EXPECT_FALSE(h.saved().run);
         },
         false},
        {"restart", [&](HomeAtWork& h) { EXPECT_TRUE(h.call("local_server_restart", "{}", bound).ok); },
         expect_running_once},
        {"backup", [&](HomeAtWork& h) { expect_busy(h.call("local_server_backup", "{}", bound), HomeWork::backup); },
         [](HomeAtWork& h) {
             EXPECT_EQ(h.archives(), 1u);
             expect_running_once(h);
         }},
        {"erase", [&](HomeAtWork& h) { expect_busy(h.call("local_server_erase", "{}", bound), HomeWork::backup); },
         [](HomeAtWork& h) {
             EXPECT_TRUE(fs::exists(h.home.data_dir() / "home" / ".quillmar"));
             EXPECT_TRUE(h.saved().installed);
             expect_running_once(h);
         }},
        {"restore",
         [&](HomeAtWork& h) {
             const fs::path archive = h.archive();
             expect_busy(h.call("local_server_restore", nlohmann::json{{"file", archive.string()}}.dump(), bound),
                         HomeWork::backup);
             EXPECT_TRUE(h.home.driver.dialogs_shown().empty()) << "a refused restore asked first";
         },
         [](HomeAtWork& h) {
             EXPECT_FALSE(fs::exists(h.home.data_dir() / "home" / "restored.txt"));
             expect_running_once(h);
         }},
        {"export", [&](HomeAtWork& h) { menu_refusal(h, shell::export_home_package); },
         [](HomeAtWork& h) {
             EXPECT_TRUE(fs::exists(h.home.data_dir() / "home" / ".quillmar"));
             EXPECT_TRUE(h.saved().installed);
             expect_running_once(h);
         }},
        {"import", [&](HomeAtWork& h) { menu_refusal(h, shell::import_home_package); }, expect_running_once},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the program starts and put back once it has gone: its
        // threads read the environment, which no thread may read while another
        // changes it.
        const platform::testing::ScratchDir gate("tar-go");
        const fs::path go = gate / c.name;
        main::testing::ScopedEnv env;
        env.set("PATH", std::string(QM_SOURCE_DIR) + "/stand-ins/tar:" + std::getenv("PATH"));
        env.set("QM_TAR_STANDIN_WAIT_FOR", go.string());
        HomeAtWork h;
        PendingCall backup = h.home.driver.invoke(CallerSpec{.label = "welcome"}, "local_server_backup", "{}");
        ASSERT_TRUE(h.home.until([&] { return h.local().work() == HomeWork::backup; }, 30s));
        c.verb(h);
        EXPECT_TRUE(folder_locked(h.home.data_dir())) << "the folder was let go of during the backup";
        main::testing::write_file(go, "");
        ASSERT_TRUE(h.home.until([&] { return backup.answered(); }, 30s));
        EXPECT_TRUE(backup.reply()->ok) << backup.reply()->json;
        h.settle();
        c.after(h);
        if (c.as_wished) expect_wish_and_phase_agree(h);
        expect_lock_follows_backend(h);
    }
}

// Quick restarts: a start that finds a later one queued behind it ends
// without a child, so the home comes up at most a few times, and once more
// running at the end.
TEST(HomeWork, QuickRestartsCoalesce) {
    HomeAtWork h;
    const auto before = h.home.phases();
    const std::size_t starts_before = std::count(before.begin(), before.end(), "starting");
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(h.call("local_server_restart").ok);
    ASSERT_TRUE(h.starts_ended());
    h.home.driver.pump_for(100ms);
    const auto phases = h.home.phases();
    const std::size_t starts = std::count(phases.begin(), phases.end(), "starting") - starts_before;
    EXPECT_GE(starts, 1u);
    EXPECT_LE(starts, 3u) << ::testing::PrintToString(phases);
    EXPECT_EQ(home_phase(*h.home.app), HomePhase::running);
    EXPECT_EQ(children_in(h.home.data_dir() / "home"), 1u);
}


// Work on the home claimed while the launch's settle holds the data folder
// begins only once the settle is done: the settle removes what a killed run
// left there, which would otherwise be the work's own files in the making.
// The test holds the folder as that settle does.
TEST(HomeWork, WorkClaimedDuringTheLaunchSettleBeginsAfterIt) {
    Home home;
    fs::create_directories(home.data_dir());
    home.start();
    LocalHome& owner = local_home(*home.app);
    const fs::path lock_file = places::HomeLayout{home.data_dir()}.lock_file();
    std::optional<LocalHome::Moment> settle;
    ASSERT_TRUE(home.until([&] {
        if (auto held = owner.hold_free_folder_to_settle(lock_file)) settle.emplace(std::move(*held));
        return settle.has_value();
    })) << "the launch's settle never let the folder go";
    std::atomic<bool> claimed{false};
    std::thread work([&] {
        auto claim = claim_home_for_work(*home.app, HomeWork::export_home);
        EXPECT_TRUE(claim.has_value()) << (claim ? "" : claim.error().text);
        if (claim) claim->keep_stopped();
        claimed = true;
    });
    home.driver.pump_for(300ms);
    EXPECT_FALSE(claimed.load()) << "the work began while the folder was being settled";
    settle.reset();
    EXPECT_TRUE(home.until([&] { return claimed.load(); })) << "the work never began";
    work.join();
}

}  // namespace
}  // namespace qm::bring_up
