// Every window of the app on its page in real WebKit windows under Xvfb,
// answered by the embedded bundle and the real command table: each page
// loads and draws. The windows open one after another; each is photographed once its page is up,
// and the pictures are kept under artifacts/windows of the build folder.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bundle/app_origin.h"
#include "bundle/embedded_bundle.h"
#include "commands/dispatcher.h"
#include "connector/computers_window.h"
#include "connector/connector_manager.h"
#include "framework/app.h"
#include "framework/gtk/gtk_engine.h"
#include "live/app_windows.h"
#include "main/app_main.h"
#include "shell/shell_state.h"
#include "shell/shell_windows.h"
#include "shell/tailnet_state.h"
#include "gtk_test_home.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace qm;

std::chrono::milliseconds test_timeout() { return framework::testing::gtk_test_timeout(120s); }

using Opener = std::function<std::expected<void, std::string>(const framework::App&)>;

// The windows whose openers are not in this build yet are built here with the
// label, page, title and size their openers use; point these rows at the real
// openers once they land.
std::expected<void, std::string> open_model_settings(const framework::App& app) {
    return live::build_app_window(app, "model-settings", "model-settings.html", "配置模型", 620, 690);
}
std::expected<void, std::string> open_enrollment(const framework::App& app) {
    return live::build_app_window(app, "gray-enrollment", "gray-enrollment.html", "Quillmar · 设备登记", 520, 420);
}
std::expected<void, std::string> open_update_progress(const framework::App& app) {
    return live::build_app_window(app, "update-progress-1", "update-progress.html", "Quillmar 更新", 480, 282);
}
// What the update flow hands the progress window: one snapshot.
constexpr const char* progress_snapshot =
    R"(window.__quillmarUpdateProgress={"version":"2.4.0","phase":"downloading","received":5200000,"total":12000000};)"
    R"(window.dispatchEvent(new Event('quillmar-update-progress'));)";
// Replies for the commands those pages call that the table does not hold yet,
// so that each page shows its ordinary first screen.
const std::map<std::string, std::string> pending_command_replies = {
    {"model_settings_get", R"({"profiles":[],"defaultId":null})"},
    {"gray_update_status", R"({"supported":true,"enrolled":false})"},
};

struct WindowCase {
    std::string label;
    std::string window_title;  // empty: the configuration's, see below
    std::string path;
    std::string page_title;
    // A script expression true once the page shows its content.
    std::string drawn;
    Opener open;
};

std::vector<WindowCase> window_cases(const std::string& product_name) {
    return {
        {"welcome", "Quillmar", "/shell/index.html", "Quillmar", "document.querySelector('main h1') !== null",
         [](const framework::App& a) { return shell::open_shell_window(a, "welcome"); }},
        {"prefs", "偏好设置", "/shell/index.html", "Quillmar", "document.querySelector('main') !== null",
         [](const framework::App& a) { return shell::open_shell_window(a, "prefs"); }},
        {"computers", "连接的电脑", "/computers.html", "连接的电脑",
         "document.getElementById('connections-title') !== null", connector::open_computers_window},
        {"model-settings", "配置模型", "/model-settings.html", "配置模型",
         "document.getElementById('loading') !== null && document.getElementById('loading').hidden", open_model_settings},
        {"versions", product_name + " · 版本管理", "/versions.html", "Quillmar · 版本管理",
         "document.getElementById('version-title') !== null", live::open_versions_window},
        {"gray-enrollment", "Quillmar · 设备登记", "/gray-enrollment.html", "Quillmar · 设备登记",
         "document.getElementById('enrollment-form') !== null", open_enrollment},
        {"update-progress-1", "Quillmar 更新", "/update-progress.html", "Quillmar 更新",
         "(document.getElementById('update-version').textContent || '').includes('2.4.0')", open_update_progress},
    };
}

// Waits in a window for its page to show its content, then reports what it
// shows over the bridge.
std::string probe_script(const WindowCase& c) {
    return R"JS(
(async () => {
  const until = Date.now() + 30000;
  const drawn = () => { try { return document.readyState === 'complete' && ()JS" +
           c.drawn + R"JS(); } catch { return false; } };
  while (!drawn() && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  await window.__desktopBridge.invoke('windows_test_report', {
    path: location.pathname, title: document.title, drawn: drawn(),
    text: (document.body ? document.body.innerText : '').slice(0, 200),
  });
})();
)JS";
}

// The toplevel GTK window with this title, or null.
GtkWindow* toplevel_titled(const std::string& title) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        const char* t = gtk_window_get_title(w);
        if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(w))) found = w;
    }
    g_list_free(all);
    return found;
}

struct Shot {
    bool saved = false;
    std::string error;
    std::size_t colours = 0;
};

// The web view inside a window, or null.
GtkWidget* web_view_in(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* l = children; l && !found; l = l->next) found = web_view_in(GTK_WIDGET(l->data));
    g_list_free(children);
    return found;
}

// Photographs the window as the X server shows it and counts the colours of
// its web view's area (a page that has not drawn is one flat colour; the menu
// bar above it does not count).
Shot photograph(GtkWindow* window, const fs::path& file) {
    Shot shot;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GtkWidget* view = web_view_in(GTK_WIDGET(window));
    if (!gdk || !view) return {false, "no GdkWindow or web view", 0};
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!pixels) return {false, "no pixels", 0};
    int left = 0, top = 0;
    (void)gtk_widget_translate_coordinates(view, GTK_WIDGET(window), 0, 0, &left, &top);
    const int right = std::min(gdk_pixbuf_get_width(pixels), left + gtk_widget_get_allocated_width(view));
    const int bottom = std::min(gdk_pixbuf_get_height(pixels), top + gtk_widget_get_allocated_height(view));
    std::set<std::uint32_t> colours;
    const int n = gdk_pixbuf_get_n_channels(pixels), stride = gdk_pixbuf_get_rowstride(pixels);
    const guchar* data = gdk_pixbuf_get_pixels(pixels);
    for (int y = std::max(top, 0); y < bottom && colours.size() < 64; y += 2)
        for (int x = std::max(left, 0); x < right; x += 2) {
            const guchar* p = data + y * stride + x * n;
            colours.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
        }
    shot.colours = colours.size();
    GError* error = nullptr;
    shot.saved = gdk_pixbuf_save(pixels, file.c_str(), "png", &error, nullptr);
    if (error) {
        shot.error = error->message;
        g_error_free(error);
    }
    g_object_unref(pixels);
    return shot;
}

// A page is drawn a little after it reports: photographs are taken again
// until the web view shows more than a flat colour, a few times at most.
constexpr int photo_tries = 20;
constexpr std::size_t drawn_colours = 8;

struct Seen {
    std::mutex m;
    std::map<std::string, json> reports;
    std::map<std::string, Shot> shots;
    std::vector<std::string> errors;
};

TEST(AppWindows, EveryWindowOpensOnAWorkingPage) {
    auto xvfb = framework::testing::XvfbDisplay::start(20s);
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    const fs::path home = framework::testing::use_private_home("qm-windows-gtk-");
    const fs::path artifacts = QM_ARTIFACTS_DIR;
    fs::create_directories(artifacts);

    Seen seen;
    framework::AppConfig config = main::build_config_on_own_thread("com.pelda.quillmar.dev");
    const std::string policy = config.security_policy;
    const std::vector<WindowCase> cases = window_cases(config.product_name);

    // Opens case `i`, or ends the run after the last.
    std::function<void(const framework::App&, std::size_t)> open_next;
    open_next = [&](const framework::App& app, std::size_t i) {
        if (i == cases.size()) {
            app.exit(0);
            return;
        }
        const WindowCase& c = cases[i];
        if (auto opened = c.open(app); !opened) {
            std::lock_guard lock(seen.m);
            seen.errors.push_back(c.label + " did not open: " + opened.error());
            app.exit(1);
            return;
        }
        // The page may not have started loading yet: the probe is sent until
        // one answers from the page itself.
        auto send_probe = std::make_shared<std::function<void()>>();
        *send_probe = [&, app, i, weak = std::weak_ptr(send_probe)] {
            {
                std::lock_guard lock(seen.m);
                if (seen.reports.contains(cases[i].label)) return;
            }
            (void)app.run_on_main_thread([&, app, i] {
                if (auto w = app.get_window(cases[i].label)) {
                    if (cases[i].label.starts_with("update-progress")) (void)w->eval(progress_snapshot);
                    (void)w->eval(probe_script(cases[i]));
                }
            });
            if (auto again = weak.lock()) app.runtime().after(1000ms, [again] { (*again)(); });
        };
        app.runtime().after(300ms, [send_probe] { (*send_probe)(); });
    };

    framework::Builder builder;
    builder.dialogs();
    builder.manage<shell::ShellState>().manage<connector::ConnectorManager>().manage<shell::TailnetState>();
    builder
        .app_scheme([&](const framework::AppRequest& r) {
            return bundle::answer_app_request(bundle::embedded_bundle(), policy, r.url, r.window_origin);
        })
        .on_command([&](const framework::App& app, framework::Invocation& call) {
            if (call.command == "windows_test_report") {
                const auto* args = std::get_if<std::string>(&call.payload);
                json report = json::parse(args ? *args : "null", nullptr, false);
                std::size_t index = cases.size();
                for (std::size_t i = 0; i < cases.size(); ++i)
                    if (cases[i].label == call.caller.label) index = i;
                call.responder.resolve_null();
                {
                    std::lock_guard lock(seen.m);
                    if (index == cases.size() || seen.reports.contains(call.caller.label)) return true;
                    seen.reports[call.caller.label] = report;
                }
                // Let the page draw what it just showed (a reply may still be on its
                // way), then photograph it and go on.
                auto take = std::make_shared<std::function<void(int)>>();
                *take = [&, app, index, weak = std::weak_ptr(take)](int tries_left) {
                    (void)app.run_on_main_thread([&, app, index, tries_left, self = weak.lock()] {
                        const WindowCase& c = cases[index];
                        GtkWindow* window = toplevel_titled(c.window_title);
                        Shot shot = window ? photograph(window, artifacts / (c.label + ".png"))
                                           : Shot{false, "no mapped window titled " + c.window_title, 0};
                        if (shot.saved && shot.colours <= drawn_colours && tries_left > 0) {
                            app.runtime().after(250ms, [self, tries_left] { (*self)(tries_left - 1); });
                            return;
                        }
                        {
                            std::lock_guard lock(seen.m);
                            seen.shots[c.label] = shot;
                        }
                        open_next(app, index + 1);
                    });
                };
                app.runtime().after(1000ms, [take] { (*take)(photo_tries); });
                return true;
            }
            if (commands::invoke_dispatch(app, call)) return true;
            if (auto reply = pending_command_replies.find(call.command); reply != pending_command_replies.end()) {
                call.responder.resolve(reply->second);
                return true;
            }
            return false;
        })
        .setup([&](framework::App& app) -> std::expected<void, std::string> {
            if (auto added = app.add_capability(shell::add_shell_capability()); !added) return added;
            open_next(app, 0);
            return {};
        });

    int code = -1;
    std::string start_error;
    {
        auto engine = framework::gtk::make_engine({.ephemeral_web_data = true});
        if (!engine) {
            start_error = engine.error();
        } else if (auto app = builder.build(std::move(config), *engine); !app) {
            start_error = app.error();
        } else {
            app->runtime().after(test_timeout(), [a = *app] { a.exit(99); });
            code = app->run({});
        }
    }
    ASSERT_TRUE(start_error.empty()) << start_error;

    std::lock_guard lock(seen.m);
    for (const auto& e : seen.errors) ADD_FAILURE() << e;
    EXPECT_EQ(code, 0) << "99 is the timeout; windows reported: " << seen.reports.size() << " of " << cases.size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(seen.reports.contains(c.label)) << "no report from the page";
        const json& r = seen.reports[c.label];
        EXPECT_EQ(r.value("path", ""), c.path);
        EXPECT_EQ(r.value("title", ""), c.page_title);
        EXPECT_TRUE(r.value("drawn", false)) << "the page did not show its content: " << r.value("text", "");
        ASSERT_TRUE(seen.shots.contains(c.label));
        const Shot& shot = seen.shots[c.label];
        EXPECT_TRUE(shot.saved) << shot.error;
        EXPECT_GT(shot.colours, drawn_colours) << "the window looks empty: " << (artifacts / (c.label + ".png"));
    }

    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
