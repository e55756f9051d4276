// A backup from the welcome window, on the real GTK engine under Xvfb: the
// main loop must not be the one that waits for tar. The tar the backup runs is
// held before it starts until the main loop has shown that it goes on without
// it: a timer on the main thread keeps ticking and the preferences window's
// page keeps getting its answers. Only then is tar let go. A main loop that
// waited for tar would never let it go; the holder then gives up by itself
// and says so, and the test fails on that, whatever the machine's load.

#include <glib.h>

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
#include "framework/opener.h"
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

constexpr std::size_t home_bytes = 8u << 20;
constexpr auto page_settle = 2s;
// What the main loop must do while tar is held, before it is let go.
constexpr int ticks_while_held = 20;
constexpr int answers_while_held = 5;

// Files of bytes gzip cannot shrink much.
void fill_home(const fs::path& home) {
    fs::create_directories(home);
    constexpr std::size_t file_bytes = 1u << 20;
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
    std::optional<json> backup;
    std::optional<json> calls;
    guint timer = 0;
    // While tar is held: what the main loop did, and whether it let tar go.
    fs::path held_mark, go_mark;
    int ticks_held = 0;
    int answers_held = 0;
    bool let_go = false;
};

// A tar that says it is held, then waits until it is let go (or gives up
// after a bound, leaving a mark the test fails on), then runs the real tar.
fs::path write_held_tar(const fs::path& dir, const std::string& real_tar) {
    fs::create_directories(dir);
    const fs::path script = dir / "tar";
    std::ofstream out(script);
    out << "#! /bin/sh\n"
        << ": > '" << (dir / "held").string() << "'\n"
        << "n=0\n"
        << "while [ ! -e '" << (dir / "go").string() << "' ]; do\n"
        << "  n=$((n + 1))\n"
        << "  if [ $n -gt 1200 ]; then : > '" << (dir / "gave-up").string() << "'; break; fi\n"
        << "  sleep 0.05\n"
        << "done\n"
        << "exec '" << real_tar << "' \"$@\"\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// Under seen.m: once tar is held, count what the loop does, and let tar
// go when it has done enough.
void count_while_held(Seen& seen, bool answer) {
    if (seen.let_go) return;
    std::error_code ec;
    if (!fs::exists(seen.held_mark, ec)) return;
    if (answer) ++seen.answers_held; else ++seen.ticks_held;
    if (seen.ticks_held >= ticks_while_held && seen.answers_held >= answers_while_held) {
        std::ofstream(seen.go_mark).close();
        seen.let_go = true;
    }
}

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
    count_while_held(*seen, false);
    return G_SOURCE_CONTINUE;
}

TEST(ShellWindows, TheMainLoopGoesOnWhileALargeHomeIsBackedUp) {
    auto xvfb = framework::testing::XvfbDisplay::start(20s);
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    const fs::path root = framework::testing::use_private_home("backup-gtk");
    const fs::path data = root / "data" / "com.pelda.quillmar" / "desktop-home";
    fill_home(data / "home");

    Seen seen;
    const auto real_tar = framework::find_on_path("tar");
    ASSERT_TRUE(real_tar.has_value());
    const fs::path held_dir = root / "held-tar";
    write_held_tar(held_dir, real_tar->string());
    seen.held_mark = held_dir / "held";
    seen.go_mark = held_dir / "go";
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (held_dir.string() + ":" + old_path).c_str(), 1);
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
                if (call.caller.label == "prefs" && call.command == "app_info") count_while_held(seen, true);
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
        struct PathBack {
            std::string path;
            ~PathBack() { ::setenv("PATH", path.c_str(), 1); }
        } path_back{old_path};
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

    EXPECT_FALSE(fs::exists(held_dir / "gave-up", ec))
        << "tar was never let go: the main loop stood still while it was held ("
        << seen.ticks_held << " ticks, " << seen.answers_held << " answers)";
    EXPECT_TRUE(seen.let_go);
    EXPECT_GE(seen.ticks_held, ticks_while_held);
    EXPECT_GE(seen.answers_held, answers_while_held) << "the other window got no answers while tar was held";
    ASSERT_TRUE(seen.calls.has_value());
    EXPECT_GT((*seen.calls)["count"].get<int>(), answers_while_held);
    fs::remove_all(root, ec);
}

}  // namespace
