// The real quillmar-dev on a private X display, started on a local home whose
// backend is the stand-in (as developer backend): the starting window gives
// way to the live window, which logs in through the handover address and
// paints the home's page; a screenshot of it is kept in the build folder.
// Closing the live window ends the program, and its backend with it. When the
// live window's web process is killed, the window shows the home's page again.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "main/program_run.h"
#include "platform/files.h"
#include "platform/process.h"
#include "x_observer.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::main::testing::built_program;
using qm::main::testing::run_program;
using qm::main::testing::wait_until;
using qm::main::testing::ScratchDir;
using qm::main::testing::XObserver;

// Every wait is bounded; QM_GTK_TEST_TIMEOUT_MS changes the bound.
std::chrono::milliseconds test_timeout() {
    if (const char* v = std::getenv("QM_GTK_TEST_TIMEOUT_MS")) return std::chrono::milliseconds(std::atol(v));
    return 90s;
}

// Distinct colours on a grid over the visible part of the window.
std::size_t colours_seen(XObserver& x, unsigned long window) {
    const auto size = x.size(window);
    if (!size) return 0;
    const auto [screen_w, screen_h] = x.screen_size();
    const int w = std::min(size->first, screen_w), h = std::min(size->second, screen_h);
    std::set<std::tuple<int, int, int>> colours;
    for (int y = 5; y < h; y += h / 24 + 1)
        for (int x_pos = 5; x_pos < w; x_pos += w / 32 + 1) {
            const auto c = x.pixel(window, x_pos, y);
            colours.insert({c.r, c.g, c.b});
        }
    return colours.size();
}

// quillmar-dev on a private X display with a local home whose backend is the
// stand-in (as developer backend), up to the live window showing the home's
// page.
class LiveHome {
public:
    LiveHome() : state_dir(home.path() / "config" / "com.pelda.quillmar" / "desktop-home"),
                 data_dir(home.path() / "data" / "com.pelda.quillmar" / "desktop-home") {}

    // Starts the program and waits for its live window to show the home.
    void start() {
        auto display = qm::framework::testing::XvfbDisplay::start(20s);
        ASSERT_TRUE(display.has_value()) << display.error();
        xvfb.emplace(std::move(*display));
        fs::create_directories(data_dir / "home");
        // The program in a folder of its own, whose resources hold the web folder
        // the backend is given.
        const fs::path program = home.path() / "app" / "quillmar-dev";
        fs::create_directories(program.parent_path());
        fs::copy_file(built_program("quillmar-dev"), program);
        auto installed = run_program(fs::path(QM_SOURCE_DIR) / "stand-ins/runtime/install-as-dev",
                                     {state_dir.string(), "--copy", (home.path() / "standin").string(), "--web",
                                      program.parent_path().string()});
        ASSERT_EQ(installed.code, 0) << installed.err;

        auto started = qm::platform::spawn(qm::main::testing::desktop_command(program, xvfb->display(), home.path()));
        ASSERT_TRUE(started.has_value()) << started.error();
        app.emplace(std::move(*started));
        x = XObserver::open(xvfb->display());
        ASSERT_TRUE(x);

        // The live window replaces the development starting window.
        ASSERT_TRUE(wait_until(deadline, [&] {
            if (qm::main::testing::read_text(home.path() / "err.log").find("连接后端失败") != std::string::npos) return true;
            live = x->find_window("Quillmar");
            return live.has_value() && !x->find_window("Quillmar Dev · 界面预览");
        })) << "no live window replaced the starting window\n" << diagnostics();
        ASSERT_TRUE(live) << diagnostics();

        // The window followed the handover address: the backend redeemed its code
        // and served the home's page to the session it opened.
        ASSERT_TRUE(wait_until(deadline, [&] { return backend_log().find("handover code redeemed") != std::string::npos; }))
            << diagnostics();
        EXPECT_TRUE(wait_until(deadline, [&] { return colours_seen(*x, *live) >= 3; })) << "the live window stays blank";
    }

    // Closing the live window ends the program with 0.
    void close_and_expect_clean_end() {
        x->request_close(*live);
        std::optional<qm::platform::ExitStatus> ended;
        ASSERT_TRUE(wait_until(deadline, [&] {
            auto status = app->try_wait();
            ended = status ? *status : std::nullopt;
            return ended.has_value();
        })) << "the program did not end after its last window closed";
        x.reset();
        EXPECT_EQ(ended->code(), 0) << ended->to_string();
    }

    std::string backend_log() const { return qm::main::testing::read_text(data_dir / "backend.log"); }
    std::string diagnostics() const {
        return "stderr:\n" + qm::main::testing::read_text(home.path() / "err.log") + "\nbackend.log:\n" + backend_log();
    }

    const ScratchDir home;
    const fs::path state_dir, data_dir;
    const Clock::time_point deadline = Clock::now() + test_timeout();
    std::optional<qm::framework::testing::XvfbDisplay> xvfb;
    std::optional<qm::platform::Child> app;
    std::unique_ptr<XObserver> x;
    std::optional<unsigned long> live;
};

TEST(MainRoad, TheLiveWindowShowsTheStandInHome) {
    LiveHome run;
    ASSERT_NO_FATAL_FAILURE(run.start());

    const fs::path shots = fs::path(QM_BINARY_DIR) / "smoke";
    fs::create_directories(shots);
    const fs::path shot = shots / "live-window.png";
    fs::remove(shot);
    auto taken = run_program("/usr/bin/import", {"-display", run.xvfb->display(), "-window", "root", shot.string()});
    ASSERT_EQ(taken.code, 0) << taken.err;
    auto colours = run_program("/usr/bin/identify", {"-format", "%k", shot.string()});
    ASSERT_EQ(colours.code, 0) << colours.err;
    EXPECT_GT(std::atol(colours.out.c_str()), 2) << "the screenshot " << shot << " is blank";

    const std::string port_text = qm::main::testing::read_text(run.data_dir / "backend.port");
    run.close_and_expect_clean_end();
    EXPECT_FALSE(port_text.empty());
}

// The web processes the program started (children of `parent` named so), by
// process id; a killed one that waits to be reaped does not count.
std::set<int> web_processes_of(int parent) {
    std::set<int> ids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Empty when the process ended meanwhile.
        const std::string stat = qm::platform::read_file(it->path() / "stat", 64 * 1024).value_or("");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != "Z" && stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
            ids.insert(std::stoi(name));
    }
    return ids;
}

// How many times the backend was asked for `path` (its log names each request).
std::size_t times_served(const std::string& log, const std::string& path) {
    std::size_t count = 0;
    const std::string line = "GET " + path + " ";
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
}

// The path of the first page the backend served after the handover address
// sent the window on; empty until then. The program's own calls (its poll of
// the authorization requests) and the page's API calls and assets may come in
// between, and are not pages.
std::string page_after_handover(const std::string& log) {
    const std::string handover = "GET /api/auth/handover/<code> ", request = "runtime: GET ";
    auto at = log.find(handover);
    if (at == std::string::npos) return {};
    at += handover.size();
    while ((at = log.find(request, at)) != std::string::npos) {
        at += request.size();
        const auto end = log.find(' ', at);
        if (end == std::string::npos) return {};
        std::string path = log.substr(at, end - at);
        if (!path.starts_with("/api/") && !path.starts_with("/assets/")) return path;
    }
    return {};
}

// When the live window's web process ends, the window loads the home's page
// again in a new one, as the session it had keeps it logged in: no blank
// window, and the program goes on.
TEST(MainRoad, TheLiveWindowShowsTheHomeAgainWhenItsWebProcessIsKilled) {
    LiveHome run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    // The page the handover led to, as the window shows it now.
    std::string landing;
    ASSERT_TRUE(wait_until(run.deadline, [&] {
        landing = page_after_handover(run.backend_log());
        return !landing.empty();
    })) << run.diagnostics();
    ASSERT_EQ(times_served(run.backend_log(), landing), 1u) << run.diagnostics();
    const std::set<int> before = web_processes_of(run.app->id());
    ASSERT_FALSE(before.empty());
    // The live window is the program's only window: every web process left
    // is its own or one no window uses.
    for (const int id : before) ::kill(id, SIGKILL);

    EXPECT_TRUE(wait_until(run.deadline, [&] { return times_served(run.backend_log(), landing) == 2; }))
        << "the live window did not load the home's page again\n" << run.diagnostics();
    const std::set<int> after = web_processes_of(run.app->id());
    EXPECT_FALSE(after.empty());
    for (const int id : before) EXPECT_FALSE(after.contains(id));
    EXPECT_EQ(times_served(run.backend_log(), "/api/auth/handover/<code>"), 1u) << "the one-time address is not used again";
    EXPECT_TRUE(wait_until(run.deadline, [&] { return colours_seen(*run.x, *run.live) >= 3; }))
        << "the live window stays blank";
    ASSERT_FALSE(run.app->try_wait().value_or(std::nullopt).has_value()) << "the program ended\n" << run.diagnostics();
    run.close_and_expect_clean_end();
}

}  // namespace
