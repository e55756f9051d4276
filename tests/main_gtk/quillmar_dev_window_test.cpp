// quillmar-dev started for real under Xvfb: its window shows the starting page
// with its stylesheet under the real security policy, and closing the window
// ends the process with exit code 0. Everything is observed from outside the
// process, through the X server.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "main/program_run.h"
#include "platform/process.h"
#include "x_observer.h"
#include "xvfb_display.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every wait is bounded; QM_GTK_TEST_TIMEOUT_MS changes the bound.
std::chrono::milliseconds test_timeout() {
    if (const char* v = std::getenv("QM_GTK_TEST_TIMEOUT_MS")) return std::chrono::milliseconds(std::atol(v));
    return 60s;
}

using qm::main::testing::Rgb;
using qm::main::testing::XObserver;

// The page's background in its light and dark forms (starting.css).
constexpr Rgb light_background{0xf7, 0xf8, 0xfc};
constexpr Rgb dark_background{0x1c, 0x1c, 0x1e};

// A copy of the program beside a runtime present by name only, and a local
// home: the window opens on the starting page and the bring-up finds nothing
// to start, so the page stays while we look at it.
std::filesystem::path starting_page_program(const std::filesystem::path& home) {
    const auto program = home / "app" / "quillmar-dev";
    std::filesystem::create_directories(program.parent_path() / "runtime" / "peldacode-runtime.exe");
    std::filesystem::copy_file(qm::main::testing::built_program("quillmar-dev"), program);
    std::filesystem::create_directories(home / "data" / "com.pelda.quillmar" / "desktop-home" / "home");
    return program;
}

std::optional<unsigned long> window_titled(XObserver& x, const std::string& title, Clock::time_point deadline) {
    std::optional<unsigned long> window;
    while (!window && Clock::now() < deadline) {
        window = x.find_window(title);
        if (!window) std::this_thread::sleep_for(50ms);
    }
    return window;
}

// How the program ended; nothing when it still runs at the deadline.
std::optional<qm::platform::ExitStatus> end_of(qm::platform::Child& app, Clock::time_point deadline) {
    for (;;) {
        auto status = app.try_wait();
        if (!status) throw std::runtime_error(status.error().text());
        if (*status || Clock::now() >= deadline) return *status;
        std::this_thread::sleep_for(50ms);
    }
}

TEST(QuillmarDev, ShowsTheStartingPageAndEndsWhenItsWindowCloses) {
    auto xvfb = qm::framework::testing::XvfbDisplay::start(20s);
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    const qm::main::testing::ScratchDir home;
    const auto program = starting_page_program(home.path());

    const auto command = qm::main::testing::desktop_command(program, xvfb->display(), home.path());
    auto app = qm::platform::spawn(command);
    ASSERT_TRUE(app.has_value()) << app.error();

    auto x = XObserver::open(xvfb->display());
    ASSERT_TRUE(x);
    const auto deadline = Clock::now() + test_timeout();

    const auto window = window_titled(*x, "Quillmar", deadline);
    ASSERT_TRUE(window) << "no window titled Quillmar appeared";

    // The page area paints in the stylesheet's background once the page has
    // loaded with its stylesheet; without it the page stays white. The corner
    // far from the menu bar and the text is page background (on the screen:
    // the window is wider than the display).
    const auto size = x->size(*window);
    ASSERT_TRUE(size);
    const auto [width, height] = *size;
    EXPECT_EQ(width, 1440);
    Rgb seen{};
    bool styled = false;
    while (!styled && Clock::now() < deadline) {
        const auto [screen_width, screen_height] = x->screen_size();
        seen = x->pixel(*window, std::min(width, screen_width) - 10, std::min(height, screen_height) - 10);
        styled = seen == light_background || seen == dark_background;
        if (!styled) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(styled) << "background seen: " << seen.r << "," << seen.g << "," << seen.b;

    x->request_close(*window);
    const auto ended = end_of(*app, deadline);
    x.reset();
    ASSERT_TRUE(ended) << "the process did not end after its window closed";
    EXPECT_EQ(ended->code(), 0) << ended->to_string();
}

// Started with descriptors 0, 1 and 2 closed (as a launcher or a service
// manager may start it), it runs as any other: its window comes, closing it
// ends it with 0, and none of its own files (its display's connection, a
// wakeup of its main loop) took a standard stream's number, where an error
// line would go into it: the three read from /dev/null.
TEST(QuillmarDev, RunsWithItsStandardStreamsClosed) {
    auto xvfb = qm::framework::testing::XvfbDisplay::start(20s);
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    const qm::main::testing::ScratchDir home;
    const auto program = starting_page_program(home.path());

    // The program run through an interpreter that closes the three first.
    auto command = qm::main::testing::desktop_command("/usr/bin/python3", xvfb->display(), home.path());
    command.args({"-c", "import os, sys\nfor fd in (0, 1, 2): os.close(fd)\nos.execv(sys.argv[1], sys.argv[1:])",
                  program.string()});
    auto app = qm::platform::spawn(command);
    ASSERT_TRUE(app.has_value()) << app.error();

    auto x = XObserver::open(xvfb->display());
    ASSERT_TRUE(x);
    const auto deadline = Clock::now() + test_timeout();
    const auto window = window_titled(*x, "Quillmar", deadline);
    ASSERT_TRUE(window) << "no window titled Quillmar appeared";
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(
            std::filesystem::path("/proc") / std::to_string(app->id()) / "fd" / std::to_string(fd), ec);
        EXPECT_EQ(target, "/dev/null") << "descriptor " << fd << ": " << ec.message();
    }

    x->request_close(*window);
    const auto ended = end_of(*app, deadline);
    x.reset();
    ASSERT_TRUE(ended) << "the process did not end after its window closed";
    EXPECT_EQ(ended->code(), 0) << ended->to_string();
}

}  // namespace
