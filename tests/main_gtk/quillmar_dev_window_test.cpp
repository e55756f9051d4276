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

TEST(QuillmarDev, ShowsTheStartingPageAndEndsWhenItsWindowCloses) {
    auto xvfb = qm::framework::testing::XvfbDisplay::start(20s);
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    const qm::main::testing::ScratchDir home;
    // A local home whose runtime is present by name only: the window opens on
    // the starting page and the bring-up finds nothing to start, so the page
    // stays while we look at it.
    const auto program = home.path() / "app" / "quillmar-dev";
    std::filesystem::create_directories(program.parent_path() / "runtime" / "peldacode-runtime.exe");
    std::filesystem::copy_file(qm::main::testing::built_program("quillmar-dev"), program);
    std::filesystem::create_directories(home.path() / "data" / "com.pelda.quillmar" / "desktop-home" / "home");

    const auto command = qm::main::testing::desktop_command(program, xvfb->display(), home.path());
    auto app = qm::platform::spawn(command);
    ASSERT_TRUE(app.has_value()) << app.error();

    auto x = XObserver::open(xvfb->display());
    ASSERT_TRUE(x);
    const auto deadline = Clock::now() + test_timeout();

    std::optional<unsigned long> window;
    while (!window && Clock::now() < deadline) {
        window = x->find_window("Quillmar");
        if (!window) std::this_thread::sleep_for(50ms);
    }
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
    std::optional<qm::platform::ExitStatus> ended;
    while (!ended && Clock::now() < deadline) {
        auto status = app->try_wait();
        ASSERT_TRUE(status.has_value()) << status.error().text();
        ended = *status;
        if (!ended) std::this_thread::sleep_for(50ms);
    }
    x.reset();
    ASSERT_TRUE(ended) << "the process did not end after its window closed";
    EXPECT_EQ(ended->code(), 0) << ended->to_string();
}

}  // namespace
