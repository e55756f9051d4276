// The local home's verbs against a start in flight: a runtime that is slow to
// answer its health check, and a user who stops, erases, backs up or
// restores the home meanwhile. Each verb's word must stand once the start has
// ended: no backend runs from a folder set aside, no live window opens, and
// the verb's own state is what the files keep. Then the exit, and a second
// program on the same folders.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "backend/test_support.h"
#include "bring_up/bring_up.h"
#include "bring_up/local_home.h"
#include "bring_up/runtime_home.h"
#include "framework/headless/driver.h"
#include "main/home_fixture.h"
#include "places/state_files.h"
#include "records/place_records.h"

namespace qm::bring_up {
namespace {

namespace fs = std::filesystem;
using framework::headless::CallerSpec;
using framework::headless::Reply;
using main::testing::Home;
using qm::testing::children_of_self;
using namespace std::chrono_literals;

// The working folders of this process's children.
std::set<fs::path> child_folders() {
    std::set<fs::path> folders;
    for (const pid_t pid : children_of_self()) {
        std::error_code ec;
        const auto cwd = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", ec);
        if (!ec) folders.insert(cwd);
    }
    return folders;
}

struct SlowStart : testing::RuntimeHome {
    pid_t start_child = 0;  // the backend child of the start in flight

    // A home set up here whose runtime answers its health check only after a
    // long while: long enough that every verb below comes during the start.
    explicit SlowStart(const std::string& faults = R"({"health_delay_ms": 2000})") : RuntimeHome(faults) {}

    // Asks for the start and waits until its backend child runs.
    void start_and_wait_for_the_child() {
        ASSERT_TRUE(call("local_server_start").ok);
        ASSERT_TRUE(home.until([&] { return children_of_self().size() > children_before.size(); }))
            << "the backend child was never started";
        for (const pid_t pid : children_of_self())
            if (!children_before.contains(pid)) start_child = pid;
        ASSERT_EQ(home_phase(*home.app), HomePhase::starting);
    }

    // Every start has ended: nothing it could still do is left.
    bool starts_ended() {
        return home.until([] { return backend_threads_running() == 0; }, 60s);
    }

    records::LocalState saved() const { return places::load_local_state(home.state_dir(), home.data_dir()); }
};

constexpr const char* slow_health = R"({"health_delay_ms": 2000})";
// Answers its health check with 503 for ever, or never answers it at all.
constexpr const char* never_healthy = R"({"never_healthy": true})";
constexpr const char* silent_health = R"({"health_silent": true})";

void check_stopped(SlowStart& s, const Reply& reply) {
    EXPECT_TRUE(reply.ok) << reply.json;
    EXPECT_TRUE(s.saved().held);
    EXPECT_EQ(home_phase(*s.home.app), HomePhase::stopped);
}

void check_erased(SlowStart& s, const Reply& reply) {
    ASSERT_TRUE(reply.ok) << reply.json;
    const auto state = s.saved();
    EXPECT_FALSE(state.installed);
    EXPECT_FALSE(state.url.has_value());
    ASSERT_TRUE(state.erased.has_value());
    EXPECT_FALSE(fs::exists(s.home.data_dir() / "home"));
    EXPECT_EQ(home_phase(*s.home.app), HomePhase::off);
}

// A verb answers within this bound even while the start's health check hangs.
constexpr auto verb_answer_bound = 5s;

TEST(LocalHomeDuringAStart, EachVerbEndsTheStartAndItsWordStands) {
    struct Case {
        const char* name;
        std::function<Reply(SlowStart&)> verb;
        // Whether a backend runs again afterwards (from the home's own folder).
        bool runs_after;
        std::function<void(SlowStart&, const Reply&)> check;
        // How the runtime answers the start's health check.
        const char* faults = slow_health;
    };
    const Case cases[] = {
        {"stop with a one-hour hold",
         [](SlowStart& s) { return s.call("local_server_stop", R"({"forget":false,"minutes":60})"); }, false,
         [](SlowStart& s, const Reply& reply) {
             EXPECT_TRUE(reply.ok) << reply.json;
             const auto state = s.saved();
             EXPECT_TRUE(state.held);
             EXPECT_TRUE(state.held_until.has_value());
             EXPECT_EQ(home_phase(*s.home.app), HomePhase::stopped);
         }},
        {"stop and forget", [](SlowStart& s) { return s.call("local_server_stop", R"({"forget":true})"); }, false,
         [](SlowStart& s, const Reply& reply) {
             EXPECT_TRUE(reply.ok) << reply.json;
             EXPECT_FALSE(s.saved().run);
             EXPECT_EQ(home_phase(*s.home.app), HomePhase::stopped);
         }},
        {"erase", [](SlowStart& s) { return s.call("local_server_erase"); }, false, check_erased},
        {"stop, the health check answering 503 for ever",
         [](SlowStart& s) { return s.call("local_server_stop", R"({"forget":false})"); }, false, check_stopped,
         never_healthy},
        {"erase, the health check answering 503 for ever", [](SlowStart& s) { return s.call("local_server_erase"); },
         false, check_erased, never_healthy},
        {"stop, the health check never answered",
         [](SlowStart& s) { return s.call("local_server_stop", R"({"forget":false})"); }, false, check_stopped,
         silent_health},
        {"erase, the health check never answered", [](SlowStart& s) { return s.call("local_server_erase"); }, false,
         check_erased, silent_health},
        {"backup", [](SlowStart& s) { return s.call("local_server_backup"); }, true,
         [](SlowStart& s, const Reply& reply) {
             ASSERT_TRUE(reply.ok) << reply.json;
             const auto archive = nlohmann::json::parse(reply.json).get<std::string>();
             EXPECT_TRUE(fs::exists(archive)) << archive;
             (void)s;
         }},
        {"restore",
         [](SlowStart& s) {
             // An archive of the backups folder to restore from, and the user's yes.
             const fs::path archive = s.home.data_dir() / "backups" / "quillmar-1700000000.tar.gz";
             const fs::path staging = s.home.root() / "staging";
             fs::create_directories(staging / "home" / ".quillmar");
             main::testing::write_file(staging / "home" / "restored.txt", "old days");
             fs::create_directories(archive.parent_path());
             EXPECT_EQ(qm::testing::run_program("/bin/tar", {"-czf", archive.string(), "-C", staging.string(), "home"}),
                       0);
             s.home.driver.answer_dialog({.confirmed = true});
             return s.call("local_server_restore", nlohmann::json{{"file", archive.string()}}.dump());
         },
         true,
         [](SlowStart& s, const Reply& reply) {
             EXPECT_TRUE(reply.ok) << reply.json;
             EXPECT_TRUE(fs::exists(s.home.data_dir() / "home" / "restored.txt"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlowStart s(c.faults);
        ASSERT_NO_FATAL_FAILURE(s.start_and_wait_for_the_child());
        if (c.faults == silent_health) {
            // The verb comes while the start waits for the answer it never gets.
            ASSERT_TRUE(s.home.until([&] {
                return main::testing::read_file(s.home.data_dir() / "backend.log").find("health check held") !=
                       std::string::npos;
            })) << "the start never asked the runtime's health";
        }
        const auto asked = std::chrono::steady_clock::now();
        const Reply reply = c.verb(s);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, verb_answer_bound)
            << "the verb waited for a start that was told to end";
        // By the time the verb answers, the start's child is gone: no verb
        // works on a home that a starting backend still uses.
        EXPECT_FALSE(qm::testing::process_exists(s.start_child)) << "the starting backend outlived the verb";
        ASSERT_TRUE(s.starts_ended());
        s.home.driver.pump();

        c.check(s, reply);
        if (c.runs_after) {
            // The verb's work done, the home it interrupted comes back.
            EXPECT_TRUE(s.home.until([&] { return home_phase(*s.home.app) == HomePhase::running; }, 30s))
                << "the home did not run again; phase " << places::phase_word(home_phase(*s.home.app));
            EXPECT_TRUE(s.home.app->state<backend::Backend>().child.lock()->has_value());
        }
        if (!c.runs_after) {
            EXPECT_FALSE(s.home.has_window("live")) << "a start that was overridden opened the live window";
            EXPECT_EQ(children_of_self(), s.children_before) << "a backend of the overridden start still runs";
            EXPECT_FALSE(s.home.app->state<backend::Backend>().child.lock()->has_value());
            EXPECT_NE(home_phase(*s.home.app), HomePhase::running);
        }
        // Whatever runs now runs from the home's own folder, never one set aside.
        std::error_code ec;
        const fs::path home_folder = fs::weakly_canonical(s.home.data_dir() / "home", ec);
        for (const fs::path& folder : child_folders()) {
            if (folder.string().starts_with(s.home.data_dir().string())) {
                EXPECT_EQ(folder, home_folder) << "a backend runs from a folder set aside";
            }
        }
    }
}

// Quitting while the backend has not answered: the child goes with the
// program even though it would never answer and never looks at its
// supervisor.
TEST(LocalHomeAtExit, AQuitDuringTheHealthWaitEndsTheChildThatNeverAnswers) {
    SlowStart s(R"({"never_healthy": true})");
    ASSERT_NO_FATAL_FAILURE(s.start_and_wait_for_the_child());
    const auto started = children_of_self();
    s.home.app->exit(0);
    s.home.driver.pump();
    // The exit-time stop returns only once the start has stopped its child.
    for (const pid_t pid : started) {
        if (!s.children_before.contains(pid)) {
            EXPECT_FALSE(qm::testing::process_exists(pid)) << "the backend child outlived the exit";
        }
    }
    EXPECT_TRUE(s.starts_ended());
}

// A restore whose runtime fails and leaves a helper holding its output: the
// command answers with its failure within seconds, the home that ran runs
// again, and after the quit nothing the runtime started remains.
TEST(LocalHomeRestore, ARuntimeThatLeavesAHelperBehindStillAnswersAndTheHomeRunsAgain) {
    Home home;
    const fs::path helpers = home.root() / "helpers.txt";
    home.install_runtime(nlohmann::json{{"leave_helper", helpers.string()},
                                        {"desktop_home_restore_output", ""},
                                        {"desktop_home_restore_exit", 1}}
                             .dump());
    home.start();
    home.driver.pump();
    ASSERT_TRUE(connect_local_backend(*home.app, true).has_value());
    ASSERT_EQ(home_phase(*home.app), HomePhase::running);
    const std::size_t runs_before = home.phases().size();

    const fs::path archive = home.data_dir() / "backups" / "quillmar-1700000000.tar.gz";
    main::testing::write_file(archive, "not really an archive");
    home.driver.answer_dialog({.confirmed = true});
    const auto reply = home.driver.call(CallerSpec{.label = "welcome"}, "local_server_restore",
                                        nlohmann::json{{"file", archive.string()}}.dump());
    ASSERT_TRUE(reply.has_value()) << "the restore never answered";
    EXPECT_FALSE(reply->ok);
    EXPECT_NE(reply->json.find("恢复"), std::string::npos) << reply->json;

    ASSERT_TRUE(home.until([] { return backend_threads_running() == 0; }, 60s));
    home.driver.pump();
    EXPECT_EQ(home_phase(*home.app), HomePhase::running) << "the home that ran was not started again";
    EXPECT_GT(home.phases().size(), runs_before);

    home.app->exit(0);
    home.driver.pump();
    EXPECT_TRUE(fs::exists(helpers)) << "the runtime left no helper: the fault was not in force";
    EXPECT_TRUE(qm::testing::kill_surviving_helpers(helpers).empty()) << "a helper outlived the program";
}

// A backend that leaves a helper: after the quit, neither remains.
TEST(LocalHomeAtExit, AHelperOfTheBackendGoesWithTheProgram) {
    Home home;
    const fs::path helpers = home.root() / "helpers.txt";
    home.install_runtime(nlohmann::json{{"leave_helper", helpers.string()}}.dump());
    home.start();
    home.driver.pump();
    const auto before = children_of_self();
    ASSERT_TRUE(connect_local_backend(*home.app, false).has_value());
    home.app->exit(0);
    home.driver.pump();
    EXPECT_EQ(children_of_self(), before);
    EXPECT_TRUE(fs::exists(helpers));
    EXPECT_TRUE(qm::testing::kill_surviving_helpers(helpers).empty()) << "a helper outlived the program";
}

// Two programs on one profile: while the first runs a backend from the data
// folder, the second's start fails with its own text and leaves every file
// of the first alone.
TEST(LocalHomeTwice, TheSecondProgramStartsNoBackendOnTheSameHome) {
    Home first;
    first.install_runtime();
    first.start();
    first.driver.pump();
    ASSERT_TRUE(connect_local_backend(*first.app, false).has_value());
    ASSERT_EQ(home_phase(*first.app), HomePhase::running);

    const auto read = [&](const char* name) { return main::testing::read_file(first.data_dir() / name); };
    const std::string port = read("backend.port");
    const std::string log = read("backend.log");
    const std::string state = main::testing::read_file(first.state_dir() / "local-server.json");
    const auto children = children_of_self();

    // The same folders, another application: what a second launch builds.
    Home second_view(main::testing::HomeOptions{.share_root = first.root()});
    second_view.start();
    second_view.driver.pump();
    const auto second = connect_local_backend(*second_view.app, false);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), home_open_elsewhere);
    EXPECT_EQ(children_of_self(), children) << "the second program started a backend";
    EXPECT_EQ(read("backend.port"), port);
    EXPECT_TRUE(read("backend.log").starts_with(log)) << "the second program wrote over the first's log";
    EXPECT_EQ(main::testing::read_file(first.state_dir() / "local-server.json"), state);
    // The second program's own start at launch may still be on its way; it ends the same.
    ASSERT_TRUE(second_view.until([] { return backend_threads_running() == 0; }, 60s));
    EXPECT_EQ(children_of_self(), children) << "the second program started a backend";
    EXPECT_EQ(second_view.phases().back(), "failing") << ::testing::PrintToString(second_view.phases());

    // Once the first lets go, the second may run the home.
    stop_home(*first.app);
    EXPECT_TRUE(connect_local_backend(*second_view.app, false).has_value());
}

}  // namespace
}  // namespace qm::bring_up
