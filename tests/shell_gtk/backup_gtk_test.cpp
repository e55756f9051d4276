// A backup of a large home from the welcome window, on the real GTK engine
// under Xvfb: tar runs for seconds, and the main loop must not be the one
// that waits for it. A timer on the main thread keeps ticking, and the
// preferences window's page keeps getting its answers, for as long as the
// backup runs.
//
// The bounds are far above what a busy machine costs (a thread waiting for a
// core some tens of milliseconds) and far below a main loop that waits for
// tar (the whole backup, seconds): a stall of a second fails the test, load
// does not.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/backend_state.h"
#include "bring_up/backend_events.h"
#include "bring_up/local_home.h"
#include "bundle/app_origin.h"
#include "bundle/embedded_bundle.h"
#include "commands/dispatcher.h"
#include "framework/app.h"
#include "framework/gtk/gtk_engine.h"
#include "main/app_main.h"
#include "shell/shell_state.h"
#include "shell/shell_windows.h"
#include "gtk_test_home.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace qm;
using Steady = std::chrono::steady_clock;

constexpr std::size_t home_bytes = 256u << 20;
constexpr auto longest_tick_gap = 1s;
constexpr auto longest_answer = 1s;
constexpr auto page_settle = 2s;

// Files of bytes gzip cannot shrink much, so tar has real work for a while.
void fill_home(const fs::path& home) {
    fs::create_directories(home);
    constexpr std::size_t file_bytes = 4u << 20;
    std::vector<std::uint64_t> block(file_bytes / sizeof(std::uint64_t));
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t written = 0, n = 0; written < home_bytes; written += file_bytes, ++n) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        std::ofstream out(home / ("part-" + std::to_string(n) + ".bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(file_bytes));
    }
}

struct Seen {
    std::mutex m;
    bool welcome_ready = false;
    bool prefs_ready = false;
    bool started = false;
    std::optional<Steady::time_point> backup_asked;
    std::optional<Steady::time_point> backup_answered;
    std::optional<json> backup;
    std::optional<json> calls;
    std::vector<Steady::time_point> ticks;
    guint timer = 0;
};

// The preferences page calls app_info again and again until told to stop,
// and reports the slowest answer it waited for and how many it got.
constexpr const char* keep_calling = R"JS(
(async () => {
  let slowest = 0, count = 0;
  window.__keepCalling = true;
  while (window.__keepCalling) {
    const t0 = performance.now();
    await window.__desktopBridge.invoke('app_info');
    slowest = Math.max(slowest, performance.now() - t0);
    ++count;
    await new Promise((r) => setTimeout(r, 10));
  }
  await window.__desktopBridge.invoke('backup_test_report', { slowest, count });
})();
)JS";

constexpr const char* back_up = R"JS(
window.__desktopBridge.invoke('local_server_backup').then(
  (archive) => window.__desktopBridge.invoke('backup_test_report', { archive }),
  (error) => window.__desktopBridge.invoke('backup_test_report', { error: String(error) }));
)JS";

gboolean tick(gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    std::lock_guard lock(seen->m);
    seen->ticks.push_back(Steady::now());
    return G_SOURCE_CONTINUE;
}

// The longest time within [from, to] in which the timer did not fire.
Steady::duration longest_gap(const std::vector<Steady::time_point>& ticks, Steady::time_point from,
                             Steady::time_point to) {
    Steady::duration longest{};
    Steady::time_point last = from;
    for (const auto t : ticks) {
        if (t < from) continue;
        if (t > to) break;
        longest = std::max(longest, t - last);
        last = t;
    }
    return std::max(longest, to - last);
}

TEST(ShellWindows, TheMainLoopGoesOnWhileALargeHomeIsBackedUp) {
    auto xvfb = framework::testing::XvfbDisplay::start(20s);
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    const fs::path root = framework::testing::use_private_home("backup-gtk");
    const fs::path data = root / "data" / "com.pelda.quillmar" / "desktop-home";
    fill_home(data / "home");

    Seen seen;
    framework::AppConfig config = main::build_config_on_own_thread("com.pelda.quillmar.dev");
    const std::string policy = config.security_policy;

    auto start_when_ready = [&seen](const framework::App& app) {
        {
            std::lock_guard lock(seen.m);
            if (!seen.welcome_ready || !seen.prefs_ready || seen.started) return;
            seen.started = true;
        }
        // The pages' late loads (fonts, images) are answered on the main
        // thread too: they are over before the measuring starts.
        (void)app.runtime().after(page_settle, [app, &seen] {
            (void)app.run_on_main_thread([app, &seen] {
                seen.timer = g_timeout_add(10, tick, &seen);
                if (auto p = app.get_window("prefs")) (void)p->eval(keep_calling);
                if (auto w = app.get_window("welcome")) (void)w->eval(back_up);
            });
        });
    };

    framework::Builder builder;
    bring_up::manage_local_home(builder);
    builder.manage<shell::ShellState>()
        .manage<backend::Backend>()
        // The backup tells the rooms above when it begins and ends.
        .manage<bring_up::BackendEvents>()
        .app_scheme([&](const framework::AppRequest& r) {
            return bundle::answer_app_request(bundle::embedded_bundle(), policy, r.url, r.window_origin);
        })
        .on_command([&](const framework::App& app, framework::Invocation& call) {
            if (call.command == "backup_test_report") {
                const auto* args = std::get_if<std::string>(&call.payload);
                json report = json::parse(args ? *args : "null", nullptr, false);
                call.responder.resolve_null();
                std::lock_guard lock(seen.m);
                if (call.caller.label == "welcome") {
                    seen.backup_answered = Steady::now();
                    seen.backup = report;
                    // The backup has ended: the other page stops calling and reports.
                    (void)app.run_on_main_thread([app] {
                        if (auto p = app.get_window("prefs")) (void)p->eval("window.__keepCalling = false;");
                    });
                } else {
                    seen.calls = report;
                    (void)app.run_on_main_thread([app] { app.exit(0); });
                }
                return true;
            }
            {
                std::lock_guard lock(seen.m);
                if (call.caller.label == "welcome" && call.command == "link_take") seen.welcome_ready = true;
                if (call.caller.label == "prefs" && call.command == "autostart_get") seen.prefs_ready = true;
                if (call.command == "local_server_backup") seen.backup_asked = Steady::now();
            }
            const bool handled = commands::invoke_dispatch(app, call);
            start_when_ready(app);
            return handled;
        })
        .setup([](framework::App& app) -> std::expected<void, std::string> {
            if (auto added = app.add_capability(shell::add_shell_capability()); !added) return added;
            if (auto opened = shell::open_shell_window(app, "welcome"); !opened) return opened;
            return shell::open_shell_window(app, "prefs");
        });

    int code = -1;
    {
        auto engine = framework::gtk::make_engine({.ephemeral_web_data = true});
        ASSERT_TRUE(engine.has_value()) << engine.error();
        auto app = builder.build(std::move(config), *engine);
        ASSERT_TRUE(app.has_value()) << app.error();
        app->runtime().after(framework::testing::gtk_test_timeout(150s), [a = *app] { a.exit(99); });
        code = app->run({});
    }
    // Later tests of this program run the loop again; the timer must not outlive `seen`.
    if (seen.timer) g_source_remove(seen.timer);

    std::lock_guard lock(seen.m);
    ASSERT_EQ(code, 0) << "the run did not end with both reports (99 is the timeout)";
    ASSERT_TRUE(seen.backup.has_value());
    ASSERT_TRUE(seen.backup->contains("archive")) << seen.backup->dump();
    const fs::path archive = (*seen.backup)["archive"].get<std::string>();
    std::error_code ec;
    EXPECT_GT(fs::file_size(archive, ec), home_bytes / 2) << archive;

    ASSERT_TRUE(seen.backup_asked && seen.backup_answered);
    const auto in_ms = [](Steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
    const auto gap = in_ms(longest_gap(seen.ticks, *seen.backup_asked, *seen.backup_answered));
    ::testing::Test::RecordProperty("longest_tick_gap_ms", static_cast<int>(gap.count()));
    EXPECT_LT(gap, longest_tick_gap) << "the main loop stood still for " << gap.count()
                                     << " ms of a backup that took "
                                     << in_ms(*seen.backup_answered - *seen.backup_asked).count() << " ms";

    ASSERT_TRUE(seen.calls.has_value());
    ::testing::Test::RecordProperty("slowest_answer_ms", static_cast<int>((*seen.calls)["slowest"].get<double>()));
    ::testing::Test::RecordProperty("answers", (*seen.calls)["count"].get<int>());
    EXPECT_GT((*seen.calls)["count"].get<int>(), 1) << "the other window made no calls during the backup";
    EXPECT_LT((*seen.calls)["slowest"].get<double>(), static_cast<double>(in_ms(longest_answer).count()))
        << "a call from the other window waited for the backup";
    fs::remove_all(root, ec);
}

}  // namespace
