// The real quillmar-dev on a private X display, started on a local home whose
// backend is the stand-in (as developer backend): the starting window gives
// way to the live window, which logs in through the handover address and
// paints the home's page; a screenshot of it is kept in the build folder.
// Closing the live window ends the program, and its backend with it.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "main/program_run.h"
#include "platform/process.h"
#include "x_observer.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::main::testing::built_program;
using qm::main::testing::run_program;
using qm::main::testing::ScratchDir;
using qm::main::testing::XObserver;

// Every wait is bounded; QM_GTK_TEST_TIMEOUT_MS changes the bound.
std::chrono::milliseconds test_timeout() {
    if (const char* v = std::getenv("QM_GTK_TEST_TIMEOUT_MS")) return std::chrono::milliseconds(std::atol(v));
    return 90s;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <class F>
bool wait_until(Clock::time_point deadline, F done) {
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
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

TEST(MainRoad, TheLiveWindowShowsTheStandInHome) {
    auto xvfb = qm::framework::testing::XvfbDisplay::start(20s);
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    const ScratchDir home;
    const fs::path state_dir = home.path() / "config" / "com.pelda.quillmar" / "desktop-home";
    const fs::path data_dir = home.path() / "data" / "com.pelda.quillmar" / "desktop-home";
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

    const auto command = qm::main::testing::desktop_command(program, xvfb->display(), home.path());
    auto app = qm::platform::spawn(command);
    ASSERT_TRUE(app.has_value()) << app.error();
    auto x = XObserver::open(xvfb->display());
    ASSERT_TRUE(x);
    const auto deadline = Clock::now() + test_timeout();
    auto diagnostics = [&] {
        return "stderr:\n" + read_file(home.path() / "err.log") + "\nbackend.log:\n" + read_file(data_dir / "backend.log");
    };

    // The live window replaces the development starting window.
    std::optional<unsigned long> live;
    ASSERT_TRUE(wait_until(deadline, [&] {
        if (read_file(home.path() / "err.log").find("连接后端失败") != std::string::npos) return true;
        live = x->find_window("Quillmar");
        return live.has_value() && !x->find_window("Quillmar Dev · 界面预览");
    })) << "no live window replaced the starting window\n" << diagnostics();
    ASSERT_TRUE(live) << diagnostics();

    // The window followed the handover address: the backend redeemed its code
    // and served the home's page to the session it opened.
    ASSERT_TRUE(wait_until(deadline, [&] { return read_file(data_dir / "backend.log").find("handover code redeemed") != std::string::npos; }))
        << diagnostics();
    EXPECT_TRUE(wait_until(deadline, [&] { return colours_seen(*x, *live) >= 3; })) << "the live window stays blank";

    const fs::path shots = fs::path(QM_BINARY_DIR) / "smoke";
    fs::create_directories(shots);
    const fs::path shot = shots / "live-window.png";
    fs::remove(shot);
    auto taken = run_program("/usr/bin/import", {"-display", xvfb->display(), "-window", "root", shot.string()});
    ASSERT_EQ(taken.code, 0) << taken.err;
    auto colours = run_program("/usr/bin/identify", {"-format", "%k", shot.string()});
    ASSERT_EQ(colours.code, 0) << colours.err;
    EXPECT_GT(std::atol(colours.out.c_str()), 2) << "the screenshot " << shot << " is blank";

    const std::string port_text = read_file(data_dir / "backend.port");
    x->request_close(*live);
    std::optional<qm::platform::ExitStatus> ended;
    ASSERT_TRUE(wait_until(deadline, [&] {
        auto status = app->try_wait();
        ended = status ? *status : std::nullopt;
        return ended.has_value();
    })) << "the program did not end after its last window closed";
    x.reset();
    EXPECT_EQ(ended->code(), 0) << ended->to_string();
    EXPECT_FALSE(port_text.empty());
}

}  // namespace
