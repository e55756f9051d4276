// Running the Tailscale program: how it is found, what it is started with,
// what comes back, and that a run never outlasts its limit nor leaves a
// process behind, even when the program's helpers hold its pipes.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "reach/tailscale_cli.h"
#include "reach/tailscale_standin.h"

namespace qm::reach {
namespace {

using namespace std::chrono_literals;
using qm::testing::ScopedEnv;
using qm::testing::TailscaleStandIn;

using Clock = std::chrono::steady_clock;

TEST(TailscaleRun, StartsTheProgramWithArgvTheFlagAndNoInput) {
    TailscaleStandIn standin;
    struct Case {
        const char* name;
        int exit;
        bool success;
    };
    for (const Case c : {Case{"exit code 0", 0, true}, Case{"exit code 3", 3, false}}) {
        SCOPED_TRACE(c.name);
        standin.set("serve-off", {{"stdout", "out-text\n"}, {"stderr", "err-text\n"}, {"exit", c.exit}});
        // Shell syntax in an argument stays a plain argument.
        const std::vector<std::string> args{"serve", "--https=443", "$(touch hacked); echo 'x'", "off"};
        const auto run = run_tailscale_cli(standin.access(), args, 20s);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->success, c.success);
        EXPECT_EQ(run->output, "out-text\nerr-text\n");

        const auto call = standin.log().back();
        EXPECT_EQ(call["argv"], nlohmann::json(args));
        EXPECT_EQ(call["be_cli"], "1");
        EXPECT_EQ(call["stdin"], "/dev/null");
        EXPECT_EQ(call["own_group"], true);
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "hacked"));
}

TEST(TailscaleRun, AFullErrorPipeDoesNotStallTheRun) {
    TailscaleStandIn standin;
    // Far more than a pipe holds, written to standard error while standard
    // output is still open: a run that read one stream after the other would
    // wait until its limit and answer nothing.
    standin.set("status", {{"stdout", "{}"}, {"stderr_bytes", 1 << 20}});
    const auto run = run_tailscale_cli(standin.access(), {"status", "--json"}, 20s);
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->success);
    EXPECT_EQ(run->output.size(), 2 + (1u << 20));
    EXPECT_TRUE(run->output.starts_with("{}e"));
}

TEST(TailscaleRun, IsFoundOnPathInTheHomeToolFoldersOrInTheAppFolder) {
    TailscaleStandIn standin;
    standin.set("status", {{"stdout", "hello"}});
    const fs::path empty_dir = standin.root() / "empty-bin";
    fs::create_directories(empty_dir);
    const fs::path program = qm::testing::tailscale_standin_dir() / "tailscale";
    const fs::path home_tool = standin.root() / "home" / ".local" / "bin" / "tailscale";
    const fs::path app_folder = standin.root() / "Tailscale.app";
    const fs::path app_tool = app_folder / "Contents" / "MacOS" / "Tailscale";

    struct Case {
        const char* name;
        bool on_path;
        bool in_home;
        bool in_app;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"first on PATH", true, true, true, program},
        {"only in the home's tool folder", false, true, true, home_tool},
        {"only in the app folder", false, false, true, app_tool},
        {"nowhere", false, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_tool.parent_path());
        fs::remove_all(app_folder);
        if (c.in_home) {
            fs::create_directories(home_tool.parent_path());
            fs::create_symlink(program, home_tool);
        }
        if (c.in_app) {
            fs::create_directories(app_tool.parent_path());
            fs::create_symlink(program, app_tool);
        }
        ScopedEnv path("PATH", c.on_path ? program.parent_path().string() + ":/usr/bin:/bin" : empty_dir.string());
        TailscaleAccess access = standin.access();
        access.app_folder = app_folder;

        EXPECT_EQ(find_tailscale_cli(access), c.expected);
        const auto calls_before = standin.calls().size();
        const auto run = run_tailscale_cli(access, {"status"}, 20s);
        EXPECT_EQ(run.has_value(), c.expected.has_value());
        if (run) {
            EXPECT_EQ(run->output, "hello");
        }
        EXPECT_EQ(standin.calls().size(), calls_before + (c.expected ? 1 : 0));
    }
}

// Ways a run must end by itself although the program, or a helper it
// started, does not let go.
TEST(TailscaleRun, EndsAtItsLimitOrAtTheProgramsEndWhateverHoldsThePipes) {
    struct Case {
        const char* name;
        nlohmann::json spec;
        std::optional<std::string> output;  // none: the run answers nothing
    };
    // A run that should end at its limit gets a short one; one that should end
    // with the program gets room for a slow start.
    const Case cases[] = {
        {"silent hang", {{"then", "hang"}}, std::nullopt},
        {"hang after some output", {{"stdout", "partial"}, {"then", "hang"}}, std::nullopt},
        {"helper in the group holds the pipes while the program hangs",
         {{"grandchild", {{"hold_ms", 600'000}}}, {"then", "hang"}},
         std::nullopt},
        {"helper in the group holds the pipes after the program ended",
         {{"grandchild", {{"hold_ms", 600'000}}}, {"stdout", "done"}},
         "done"},
        {"helper out of the group holds the pipes after the program ended",
         {{"grandchild", {{"hold_ms", 600'000}, {"escape", true}}}, {"stdout", "done"}},
         "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TailscaleStandIn standin;
        standin.set("status", c.spec);
        TailscaleTimings timings = TailscaleStandIn::patient();
        timings.drain_limit = 300ms;
        const auto started = Clock::now();
        const auto limit = c.output ? 10s : 1s;
        const auto run = run_tailscale_cli(standin.access(timings), {"status", "--json"}, limit);
        const auto took = Clock::now() - started;
        EXPECT_EQ(run.has_value(), c.output.has_value());
        if (run && c.output) {
            EXPECT_EQ(run->output, *c.output);
        }
        // Ten minutes of a held pipe or an hour of sleep would show here.
        EXPECT_LT(took, c.output ? 9s : 5s);
    }
}

TEST(TailscaleRun, AStopRequestEndsTheRun) {
    TailscaleStandIn standin;
    standin.set("status", {{"then", "hang"}});
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    const auto run = run_tailscale_cli(standin.access(), {"status"}, 600s, [&] { return stop.load(); });
    stopper.join();
    EXPECT_FALSE(run.has_value());
}

}  // namespace
}  // namespace qm::reach
