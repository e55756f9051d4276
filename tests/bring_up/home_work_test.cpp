// The work on the local home, one piece at a time: while a slow restore or
// export runs, a second verb from another window either waits for it (a
// start) or is refused (another piece of work), and afterwards the home and
// its files are what the first verb alone would have left. Then a second
// program on the same folders, quick restarts, and the model settings' save.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <cctype>
#include <tuple>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "backend/test_support.h"
#include "bring_up/bring_up.h"
#include "bring_up/local_home.h"
#include "framework/headless/driver.h"
#include "main/home_fixture.h"
#include "places/state_files.h"
#include "records/place_records.h"
#include "shell/home_move.h"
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

// How many backends (the runtime serving, not one of its sub-commands) run
// as children of this process with their working folder in `folder`.
std::size_t children_in(const fs::path& folder) {
    std::error_code ec;
    const fs::path wanted = fs::weakly_canonical(folder, ec);
    std::size_t count = 0;
    for (const pid_t pid : children_of_self()) {
        const fs::path proc = fs::path("/proc") / std::to_string(pid);
        const auto cwd = fs::read_symlink(proc / "cwd", ec);
        if (ec || cwd != wanted) continue;
        std::string command = main::testing::read_file(proc / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(" server ") != std::string::npos) ++count;
    }
    return count;
}

// A home set up here and running, whose runtime's restore and export take a
// while, so that a second verb comes while they run.
struct HomeAtWork {
    Home home;

    explicit HomeAtWork(const main::testing::HomeOptions& options = {}) : home(options) {
        home.install_runtime(R"({"desktop_home_restore_sleep_ms": 1000, "home_export_sleep_ms": 1000})");
        records::LocalState state;
        state.installed = state.run = true;
        EXPECT_TRUE(places::save_local_state(home.state_dir(), state));
        home.start();
        EXPECT_TRUE(home.until([&] { return home_phase(*home.app) == HomePhase::running; }, 60s))
            << "the home did not come up";
        EXPECT_TRUE(starts_ended());
        // The preferences' verbs come from the welcome window.
        EXPECT_TRUE(shell::open_shell_window(*home.app, shell::welcome_label));
        fs::create_directories(home.data_dir() / "home" / ".quillmar");
    }

    Reply call(const std::string& command, std::string args = "{}") {
        auto reply = home.driver.call(CallerSpec{.label = "welcome"}, command, std::move(args), 60s);
        EXPECT_TRUE(reply.has_value()) << command << " was not answered";
        return reply.value_or(Reply{false, "unanswered"});
    }

    bool starts_ended() {
        return home.until([] { return backend_threads_running() == 0; }, 60s);
    }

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
};

// The slow first verb, begun; `done` says when it has ended.
struct FirstVerb {
    const char* name;
    HomeWork work;
    std::function<std::function<bool()>(HomeAtWork&)> begin;
    // What the home and its files are after it alone.
    std::function<void(HomeAtWork&)> check;
};

// The second verb, asked for while the first runs; it checks its own answer.
struct SecondVerb {
    const char* name;
    std::function<void(HomeAtWork&, HomeWork running)> run;
};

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

// The slow first verbs, and what each alone leaves.
const std::vector<FirstVerb>& first_verbs() {
    static const std::vector<FirstVerb> firsts = {
        {"restore", HomeWork::restore, begin_restore,
         [](HomeAtWork& h) {
             EXPECT_TRUE(fs::exists(h.home.data_dir() / "home" / "restored.txt"));
             const auto state = h.saved();
             EXPECT_TRUE(state.installed);
             EXPECT_FALSE(state.erased.has_value());
             EXPECT_TRUE(h.home.until([&] { return home_phase(*h.home.app) == HomePhase::running; }, 60s));
             EXPECT_EQ(children_in(h.home.data_dir() / "home"), 1u) << "the restored home does not run once";
         }},
        {"export", HomeWork::export_home, begin_export,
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
             h.home.driver.answer_dialog({.confirmed = true});
             expect_busy(h.call("local_server_restore", nlohmann::json{{"file", archive.string()}}.dump()), running);
         }},
        {"setup",
         [](HomeAtWork& h, HomeWork running) {
             expect_busy(h.call("local_server_install", R"({"choice":{"reach":false}})"), running);
         }},
    };
    return seconds;
}

using VerbPair = std::tuple<std::size_t, std::size_t>;
struct HomeWorkPairs : ::testing::TestWithParam<VerbPair> {};

TEST_P(HomeWorkPairs, TheSecondVerbWaitsOrIsRefusedAndTheFirstVerbsWordStands) {
    const FirstVerb& first = first_verbs().at(std::get<0>(GetParam()));
    const SecondVerb& second = second_verbs().at(std::get<1>(GetParam()));
    HomeAtWork h;
    const auto done = first.begin(h);
    // Begun, and the home that ran before it stopped.
    ASSERT_TRUE(h.home.until(
        [&] { return h.local().work() == first.work && home_phase(*h.home.app) == HomePhase::stopped; }, 30s))
        << "the work never began";
    second.run(h, first.work);
    // While the first runs, no backend comes up from the home it works on.
    for (int i = 0; i < 5; ++i) {
        h.home.driver.pump_for(50ms);
        const std::size_t backends = children_in(h.home.data_dir() / "home");
        const HomePhase phase = home_phase(*h.home.app);
        // Seen after the work ended: that is the work's own start.
        if (h.local().work() != first.work) break;
        EXPECT_EQ(backends, 0u) << "a backend runs during the work";
        EXPECT_TRUE(phase != HomePhase::running && phase != HomePhase::starting) << places::phase_word(phase);
    }
    ASSERT_TRUE(h.home.until(done, 60s)) << "the first verb never ended";
    ASSERT_TRUE(h.starts_ended());
    h.home.driver.pump_for(100ms);
    ASSERT_TRUE(h.starts_ended());
    first.check(h);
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
    if (!second.has_window("welcome")) ASSERT_TRUE(shell::open_shell_window(*second.app, shell::welcome_label));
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
    // The export from the menu says so in its dialog and moves nothing.
    std::thread mover([app = *second.app] { shell::export_home_package(app); });
    for (int answered = 0; answered < 3; ++answered) {
        const bool asked = second.until([&] { return second.driver.open_dialog_count() > 0; });
        EXPECT_TRUE(asked) << "dialog " << answered << " never came";
        if (!asked) break;
        second.driver.answer_dialog({.confirmed = true, .path = second.root() / "package.tar.gz"});
    }
    mover.join();
    const auto shown = second.driver.dialogs_shown();
    ASSERT_FALSE(shown.empty());
    const auto* last = std::get_if<framework::MessageDialog>(&shown.back());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->message, folder_in_use_elsewhere);
    EXPECT_FALSE(fs::exists(second.root() / "package.tar.gz"));
    EXPECT_TRUE(fs::exists(first.home.data_dir() / "home" / ".quillmar"));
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

}  // namespace
}  // namespace qm::bring_up
