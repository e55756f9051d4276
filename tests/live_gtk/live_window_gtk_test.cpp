// The live window on the real GTK engine under a private Xvfb display, its
// home a loopback server: the window opens on a handover address, as a
// bring-up opens it, and is killed until it gives up.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/gtk/gtk_engine.h"
#include "gtk_probes.h"
#include "live/live_address.h"
#include "live/live_session.h"
#include "live/live_windows.h"
#include "loopback_server.h"
#include "xvfb_display.h"

namespace qm::live {
namespace {

using namespace std::chrono_literals;
using framework::testing::LoopbackServer;
using framework::testing::notice_in;
using framework::testing::poll_on_main;
using framework::testing::test_timeout;
using framework::testing::toplevel_titled;
using framework::testing::web_process_ids;

class GtkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto display = framework::testing::XvfbDisplay::start(20s);
        ASSERT_TRUE(display.has_value()) << display.error();
        display_.emplace(std::move(*display));
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override { display_.reset(); }

private:
    std::optional<framework::testing::XvfbDisplay> display_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

framework::AppConfig config() {
    framework::AppConfig c;
    c.product_name = "Quillmar";
    c.version = "0.3.20";
    c.identifier = "com.pelda.quillmar.dev";
    c.app_folder = "com.pelda.quillmar/desktop-home";
    return c;
}

// A handover address leads on to the home's page, as the home's does.
constexpr const char* kHandoverHtml = R"(<!doctype html><script>location.replace("/");</script>)";
constexpr const char* kHomeHtml = R"(<!doctype html><title>home</title><p>the home</p>)";

// What became of the live window.
struct LiveRun {
    int code = -1;
    std::vector<int> killed;
    std::optional<std::string> notice;
    int processes_at_notice = -1;
    std::size_t asked_at_restart = 0;  // requests to the home before the restart's handover
    std::optional<int> back_in;        // the web process the home came back in
};

std::size_t times_asked(const std::vector<std::string>& paths, const std::string& path) {
    return static_cast<std::size_t>(std::ranges::count(paths, path));
}

// After five ends of its web process within a minute (the program's own
// limit) the live window shows the notice; the restart of the home then
// hands it a new handover address, which it loads with the home's page after
// it in a new web process.
TEST(LiveWindowGtk, AfterGivingUpTheLiveWindowLoadsTheHandoverOfARestart) {
    const std::string first = "/api/auth/handover/first", again = "/api/auth/handover/again";
    LoopbackServer home({{first, {"text/html", kHandoverHtml}},
                         {again, {"text/html", kHandoverHtml}},
                         {"/", {"text/html", kHomeHtml}}});
    const std::string origin = "http://127.0.0.1:" + std::to_string(home.port());
    const std::set<int> earlier = web_process_ids();
    LiveRun run;

    framework::Builder builder;
    builder.manage<LiveAddress>();
    builder.setup([&](framework::App& app) -> std::expected<void, std::string> {
        live_address_set_local(app.state<LiveAddress>(), home.port());
        if (auto added = app.add_capability(live_window_capability(origin, "live-test")); !added) return added;
        if (auto posted = post_open_live_window(app, *net::Url::parse(origin + first)); !posted) return posted;
        poll_on_main(app, [&, app] {
            GtkWindow* window = toplevel_titled(app.config().product_name);
            if (!window) return false;
            const std::vector<std::string> paths = home.paths();
            const std::set<int> now = web_process_ids(earlier);
            if (const auto notice = notice_in(GTK_WIDGET(window))) {
                if (run.notice) return false;  // the restart's page is on its way
                run.notice = notice;
                run.processes_at_notice = static_cast<int>(now.size());
                // What a restart of the home posts once the home is up again.
                run.asked_at_restart = paths.size();
                if (!post_open_live_window(app, *net::Url::parse(origin + again))) app.exit(98);
                return false;
            }
            if (run.notice) {
                const std::vector<std::string> after(paths.begin() + static_cast<long>(run.asked_at_restart), paths.end());
                if (times_asked(after, again) != 1 || times_asked(after, "/") != 1 || now.size() != 1) return false;
                run.back_in = *now.begin();
                app.exit(0);
                return true;
            }
            // Killed only once the home's page has been asked for in it: a
            // process is never killed while it starts.
            if (times_asked(paths, "/") < run.killed.size() + 1 || now.size() != 1) return false;
            // And once the window shows it: on a busy machine the page may be
            // asked for before the view has left the one-time address.
            const auto live = app.get_window(std::string(live_label));
            if (!live) return false;
            if (const auto shown = live->url(); !shown || *shown != origin + "/") return false;
            if (std::ranges::count(run.killed, *now.begin()) != 0) return false;
            run.killed.push_back(*now.begin());
            ::kill(run.killed.back(), SIGKILL);
            return false;
        });
        return {};
    });

    auto engine = framework::gtk::make_engine({.ephemeral_web_data = true});
    ASSERT_TRUE(engine.has_value()) << engine.error();
    auto app = builder.build(config(), *engine);
    ASSERT_TRUE(app.has_value()) << app.error();
    app->runtime().after(test_timeout(), [a = *app] { a.exit(99); });
    run.code = app->run({});

    const std::vector<std::string> paths = home.paths();
    ASSERT_EQ(run.code, 0) << "the live window did not load the restart's handover in time (99 is the timeout); "
                           << "the home was asked for " << testing::PrintToString(paths);
    EXPECT_EQ(run.killed.size(), 5u) << "five ends within a minute give up";
    EXPECT_EQ(run.notice, "页面多次意外停止，已不再自动重新载入。");
    EXPECT_EQ(run.processes_at_notice, 0) << "no web process runs for the window that gave up";
    ASSERT_TRUE(run.back_in.has_value());
    EXPECT_EQ(std::ranges::count(run.killed, *run.back_in), 0) << "the home came back in a new web process";
    EXPECT_EQ(std::vector(paths.begin() + static_cast<long>(run.asked_at_restart), paths.end()),
              (std::vector<std::string>{again, "/"}))
        << "the restart's handover, then the home's page";
    EXPECT_EQ(times_asked(paths, first), 1u) << "the first one-time address is not used again";
}

}  // namespace
}  // namespace qm::live
