// Every window of the app on its page in real WebKit windows under Xvfb,
// opened by its real opener and answered by the embedded bundle and the real
// command table: each page loads, draws, and records no policy refusal and
// no console error. The windows open one after another; each is photographed
// once its page is up, and the pictures are kept under artifacts/windows of
// the build folder. A page made to break the policy and throw shows that the
// fault check does catch what it looks for.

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
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bring_up/local_home.h"
#include "bundle/app_origin.h"
#include "bundle/embedded_bundle.h"
#include "commands/dispatcher.h"
#include "connector/computers_window.h"
#include "connector/connector_manager.h"
#include "framework/app.h"
#include "framework/gtk/gtk_engine.h"
#include "gray_update/gray_state.h"
#include "gray_update/version_windows.h"
#include "live/app_windows.h"
#include "main/app_main.h"
#include "main/workspace_menu.h"
#include "model_settings/model_settings_window.h"
#include "net/url.h"
#include "shell/shell_state.h"
#include "shell/shell_windows.h"
#include "stable_update/update_gate.h"
#include "update_progress/progress_window.h"
#include "gtk_test_home.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace qm;

std::chrono::milliseconds test_timeout() { return framework::testing::gtk_test_timeout(120s); }

// Opens a window and gives its label.
using Opener = std::function<std::expected<std::string, std::string>(const framework::App&)>;

Opener opened_as(std::string label, std::function<std::expected<void, std::string>(const framework::App&)> open) {
    return [label = std::move(label), open = std::move(open)](const framework::App& app)
               -> std::expected<std::string, std::string> {
        if (auto opened = open(app); !opened) return std::unexpected(opened.error());
        return label;
    };
}

// The model settings window has no opener of its own: the workspace menu's
// item is how a user opens it.
std::expected<std::string, std::string> open_model_settings(const framework::App& app) {
    main::handle_app_menu_event(app, {.id = "models"});
    if (!app.get_window(model_settings::model_settings_label)) return std::unexpected("the menu item opened no window");
    return std::string(model_settings::model_settings_label);
}

// A page served by the test alone, with the real policy: an inline script
// and an image of another origin that the policy refuses, a style sheet that
// is not there, and a script that complains, rejects and throws.
constexpr std::string_view faulty_page_path = "/faulty-page.html";
constexpr std::string_view faulty_script_path = "/faulty-page.js";
constexpr std::string_view faulty_page = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Faulty page</title>
<link rel="stylesheet" href="faulty-page-missing.css">
<script type="module" src="faulty-page.js"></script>
</head><body><h1>Faulty page</h1><p>This page breaks the policy on purpose.</p>
<img src="http://127.0.0.1:9/refused.png" alt="refused">
<script>window.inlineScriptRan = true;</script>
</body></html>
)HTML";
constexpr std::string_view faulty_page_script = R"JS(console.error('faulty page complains');
Promise.reject(new Error('faulty page rejects'));
setTimeout(() => { throw new Error('faulty page throws'); }, 0);
)JS";

std::optional<framework::AppResponse> answer_faulty_page(const std::string& url, const std::string& policy) {
    const auto parsed = net::Url::parse(url);
    if (!parsed) return std::nullopt;
    if (parsed->path == faulty_page_path)
        return framework::AppResponse{
            200, {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", policy}}, std::string(faulty_page)};
    if (parsed->path == faulty_script_path)
        return framework::AppResponse{200, {{"Content-Type", "text/javascript; charset=utf-8"}}, std::string(faulty_page_script)};
    return std::nullopt;
}

// What the update flow hands the progress window once the download runs.
constexpr std::uint64_t progress_received = 5200000, progress_total = 12000000;

struct WindowCase {
    std::string name;  // of the case and its screenshot
    std::string window_title;
    std::string path;
    std::string page_title;
    // A script expression true once the page shows its content.
    std::string drawn;
    Opener open;
    // The kinds of fault the page must record; none for the app's pages.
    std::set<std::string> faults = {};
};

std::vector<WindowCase> window_cases(const std::string& product_name,
                                     std::shared_ptr<update_progress::ProgressWindowState>& progress) {
    return {
        {"welcome", "Quillmar", "/shell/index.html", "Quillmar", "document.querySelector('main h1') !== null",
         opened_as("welcome", [](const framework::App& a) { return shell::open_shell_window(a, "welcome"); })},
        {"prefs", "偏好设置", "/shell/index.html", "Quillmar", "document.querySelector('main') !== null",
         opened_as("prefs", [](const framework::App& a) { return shell::open_shell_window(a, "prefs"); })},
        {"computers", "连接的电脑", "/computers.html", "连接的电脑",
         "document.getElementById('connections-title') !== null", opened_as("computers", connector::open_computers_window)},
        {"model-settings", "配置模型", "/model-settings.html", "配置模型",
         "document.getElementById('loading') !== null && document.getElementById('loading').hidden", open_model_settings},
        {"versions", product_name + " · 版本管理", "/versions.html", "Quillmar · 版本管理",
         "document.getElementById('version-title') !== null", opened_as("versions", live::open_versions_window)},
        {"gray-enrollment", "Quillmar · 设备登记", "/gray-enrollment.html", "Quillmar · 设备登记",
         "document.getElementById('enrollment-form') !== null",
         opened_as("gray-enrollment", gray_update::open_enrollment_window)},
        {"update-progress", "Quillmar 更新", "/update-progress.html", "Quillmar 更新",
         "(document.getElementById('update-version').textContent || '').includes('2.4.0') && "
         "!document.getElementById('update-percent').hidden",
         [&progress](const framework::App& a) -> std::expected<std::string, std::string> {
             progress = update_progress::open_update_progress(a, "2.4.0");
             return progress->label();
         }},
        {"faulty-page", "Faulty page", std::string(faulty_page_path), "Faulty page",
         "document.querySelector('h1') !== null",
         opened_as("faulty-page",
                   [](const framework::App& a) {
                       return live::build_app_window(a, "faulty-page", std::string(faulty_page_path.substr(1)),
                                                     "Faulty page", 480, 320);
                   }),
         {"policy", "load", "console", "rejection", "error"}},
    };
}

// Waits in a window for its page to show its content and paint it, then
// reports what it shows over the bridge.
std::string probe_script(const WindowCase& c) {
    return R"JS(
(async () => {
  const until = Date.now() + 30000;
  const drawn = () => { try { return document.readyState === 'complete' && ()JS" +
           c.drawn + R"JS(); } catch { return false; } };
  while (!drawn() && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  // Two frames later what the page shows has been painted, not only laid out.
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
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
// Short steps rather than long fixed pauses: on a busy machine the windows'
// loads are slow enough, and the pauses add up over every window.
constexpr int photo_tries = 40;
constexpr auto photo_step = 100ms;
constexpr auto first_photo_after = 250ms;  // for the replies the page just asked for
constexpr auto probe_step = 250ms;
constexpr std::size_t drawn_colours = 8;

// Hands back what the page recorded since it started (null when nothing
// records: the engine option is off).
constexpr const char* faults_script =
    "window.__desktopBridge.invoke('windows_test_faults', {faults: window.__quillmarPageFaults || null});";

struct Seen {
    std::mutex m;
    std::vector<std::string> labels;  // of each opened case, by index
    std::map<std::string, json> reports;
    std::map<std::string, Shot> shots;
    std::map<std::string, json> faults;
    std::vector<std::string> errors;

    // The case whose window has this label, or the count of cases.
    std::size_t index_of(const std::string& label) const {
        const auto at = std::find(labels.begin(), labels.end(), label);
        return static_cast<std::size_t>(at - labels.begin());
    }
};

std::string listed(const json& faults) {
    std::string out;
    for (const auto& f : faults) out += "\n  " + f.value("kind", "?") + ": " + f.value("text", "");
    return out;
}

TEST(AppWindows, EveryWindowOpensOnAWorkingPageWithoutFaults) {
    auto xvfb = framework::testing::XvfbDisplay::start(20s);
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    const fs::path home = framework::testing::use_private_home("windows-gtk");
    const fs::path artifacts = QM_ARTIFACTS_DIR;
    fs::create_directories(artifacts);

    Seen seen;
    // The public build: the only one whose version manager enrolls a device.
    framework::AppConfig config = main::build_config_on_own_thread(gray_update::gray_identifier);
    const std::string policy = config.security_policy;
    std::shared_ptr<update_progress::ProgressWindowState> progress;
    const std::vector<WindowCase> cases = window_cases(config.product_name, progress);
    seen.labels.assign(cases.size(), std::string());

    // After the last window: every page hands back its faults, then the run ends.
    auto collect_faults = [&](const framework::App& app) {
        std::lock_guard lock(seen.m);
        for (const auto& label : seen.labels)
            if (auto w = app.get_window(label)) (void)w->eval(faults_script);
    };

    // Opens case `i`, or collects the faults after the last.
    std::function<void(const framework::App&, std::size_t)> open_next;
    open_next = [&](const framework::App& app, std::size_t i) {
        if (i == cases.size()) {
            collect_faults(app);
            return;
        }
        const WindowCase& c = cases[i];
        auto opened = c.open(app);
        if (!opened) {
            std::lock_guard lock(seen.m);
            seen.errors.push_back(c.name + " did not open: " + opened.error());
            app.exit(1);
            return;
        }
        {
            std::lock_guard lock(seen.m);
            seen.labels[i] = *opened;
        }
        // The page may not have started loading yet: the probe is sent until
        // one answers from the page itself.
        auto send_probe = std::make_shared<std::function<void()>>();
        *send_probe = [&, app, i, label = *opened, weak = std::weak_ptr(send_probe)] {
            {
                std::lock_guard lock(seen.m);
                if (seen.reports.contains(label)) return;
            }
            (void)app.run_on_main_thread([&, app, i, label] {
                // A download tick reaches the progress page once it has loaded.
                if (cases[i].name == "update-progress" && progress)
                    update_progress::push_progress(*progress, progress_received, true, progress_total);
                if (auto w = app.get_window(label)) (void)w->eval(probe_script(cases[i]));
            });
            if (auto again = weak.lock()) app.runtime().after(probe_step, [again] { (*again)(); });
        };
        (*send_probe)();
    };

    framework::Builder builder;
    builder.dialogs();
    bring_up::manage_local_home(builder);
    builder.manage<shell::ShellState>()
        .manage<connector::ConnectorManager>()
        .manage<stable_update::UpdateGate>();
    builder
        .app_scheme([&](const framework::AppRequest& r) {
            if (auto faulty = answer_faulty_page(r.url, policy)) return *faulty;
            return bundle::answer_app_request(bundle::embedded_bundle(), policy, r.url, r.window_origin);
        })
        .on_command([&](const framework::App& app, framework::Invocation& call) {
            const auto* args = std::get_if<std::string>(&call.payload);
            if (call.command == "windows_test_faults") {
                call.responder.resolve_null();
                json given = json::parse(args ? *args : "null", nullptr, false);
                std::lock_guard lock(seen.m);
                if (seen.index_of(call.caller.label) == cases.size()) return true;
                seen.faults[call.caller.label] = given.is_object() ? given["faults"] : json();
                if (seen.faults.size() == cases.size()) {
                    // The update flow lets go of its window, and the run ends.
                    (void)app.run_on_main_thread([&, app] {
                        progress.reset();
                        app.exit(0);
                    });
                }
                return true;
            }
            if (call.command == "windows_test_report") {
                json report = json::parse(args ? *args : "null", nullptr, false);
                call.responder.resolve_null();
                std::size_t index = 0;
                {
                    std::lock_guard lock(seen.m);
                    index = seen.index_of(call.caller.label);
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
                        Shot shot = window ? photograph(window, artifacts / (c.name + ".png"))
                                           : Shot{false, "no mapped window titled " + c.window_title, 0};
                        if (shot.saved && shot.colours <= drawn_colours && tries_left > 0) {
                            app.runtime().after(photo_step, [self, tries_left] { (*self)(tries_left - 1); });
                            return;
                        }
                        {
                            std::lock_guard lock(seen.m);
                            seen.shots[c.name] = shot;
                        }
                        open_next(app, index + 1);
                    });
                };
                app.runtime().after(first_photo_after, [take] { (*take)(photo_tries); });
                return true;
            }
            return commands::invoke_dispatch(app, call);
        })
        .setup([&](framework::App& app) -> std::expected<void, std::string> {
            if (auto added = app.add_capability(shell::add_shell_capability()); !added) return added;
            open_next(app, 0);
            return {};
        });

    int code = -1;
    std::string start_error;
    {
        auto engine = framework::gtk::make_engine({.ephemeral_web_data = true, .record_page_faults = true});
        if (!engine) {
            start_error = engine.error();
        } else if (auto app = builder.build(std::move(config), *engine); !app) {
            start_error = app.error();
        } else {
            app->runtime().after(test_timeout(), [a = *app] { a.exit(99); });
            code = app->run({});
        }
    }
    progress.reset();
    ASSERT_TRUE(start_error.empty()) << start_error;

    std::lock_guard lock(seen.m);
    for (const auto& e : seen.errors) ADD_FAILURE() << e;
    EXPECT_EQ(code, 0) << "99 is the timeout; windows reported: " << seen.reports.size() << " of " << cases.size()
                       << ", faults from " << seen.faults.size();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const WindowCase& c = cases[i];
        const std::string& label = seen.labels[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(seen.reports.contains(label)) << "no report from the page";
        const json& r = seen.reports[label];
        EXPECT_EQ(r.value("path", ""), c.path);
        EXPECT_EQ(r.value("title", ""), c.page_title);
        EXPECT_TRUE(r.value("drawn", false)) << "the page did not show its content: " << r.value("text", "");
        ASSERT_TRUE(seen.shots.contains(c.name));
        const Shot& shot = seen.shots[c.name];
        EXPECT_TRUE(shot.saved) << shot.error;
        EXPECT_GT(shot.colours, drawn_colours) << "the window looks empty: " << (artifacts / (c.name + ".png"));

        ASSERT_TRUE(seen.faults.contains(label)) << "the page handed back no faults";
        const json& faults = seen.faults[label];
        ASSERT_TRUE(faults.is_array()) << "nothing recorded the page's faults";
        std::set<std::string> kinds;
        for (const auto& f : faults) kinds.insert(f.value("kind", ""));
        EXPECT_EQ(kinds, c.faults) << "recorded:" << listed(faults);
    }
    // The faulty page's refusals name what the policy refused: its inline script
    // (script-src, or script-src-elem where the engine tells that apart) and
    // the other origin's image.
    const json faulty_record = seen.faults[seen.labels.back()];
    auto refused = [&](std::string_view directive, std::string_view what) {
        return std::ranges::any_of(faulty_record, [&](const json& f) {
            const std::string text = f.value("text", "");
            return f.value("kind", "") == "policy" && text.starts_with(directive) &&
                   text.find(" refused " + std::string(what)) != std::string::npos;
        });
    };
    EXPECT_TRUE(refused("script-src", "inline")) << listed(faulty_record);
    EXPECT_TRUE(refused("img-src", "http://127.0.0.1:9/refused.png")) << listed(faulty_record);

    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
