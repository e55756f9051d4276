// A command's round trip through the real GTK bridge: a page's
// __desktopBridge.invoke("app_info") -> the WebKit message handler -> the
// framework's invocation -> the command table (guard, body) -> the settle
// script back in the page, timed in the page with performance.now().
//
// Against the plain alternative in the same run: a bare WebKitWebView whose
// message handler answers each post with one evaluated script, the least a
// WebKitGTK page-to-native round trip costs.
//
//   bridge_round_trip [--calls N] [--rounds R]
//
// Runs on $DISPLAY (bench/report gives it a private Xvfb and a private HOME).
// The rounds of the two alternate. Prints one line for each, the median of R
// rounds in microseconds per call, then the ratio.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle/embedded_bundle.h"
#include "commands/dispatcher.h"
#include "framework/app.h"
#include "framework/gtk/gtk_engine.h"
#include "main/app_main.h"
#include "shell/shell_windows.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace qm;

int calls = 2000;
int rounds = 5;

// One round: `calls` sequential round trips, timed in the page; the time (ms)
// goes to `report`.
std::string round_script(const std::string& one_call, const std::string& report) {
    return "(async () => {\n"
           "  const call = " + one_call + ";\n"
           "  const t0 = performance.now();\n"
           "  for (let i = 0; i < " + std::to_string(calls) + "; ++i) await call();\n"
           "  " + report + "(performance.now() - t0);\n"
           "})();\n";
}

// ------------------------------------------------------------------ floor

constexpr const char* floor_page = R"(<!doctype html><html><head><meta charset="utf-8"><title>floor</title></head>
<body>floor<script>
  const pending = new Map();
  let next = 0;
  const post = (value) => window.webkit.messageHandlers.echo.postMessage(JSON.stringify(value));
  window.settle = (id) => { const r = pending.get(id); pending.delete(id); r(); };
  window.echo = () => new Promise((resolve) => {
    const id = ++next;
    pending.set(id, resolve);
    post({ id });
  });
  window.report = (ms) => post({ round: ms });
  addEventListener("load", () => post({ ready: true }));
</script></body></html>)";

struct Floor {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::function<void()> ready;
    std::function<void(double)> round;
};

void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// The whole native side of the plain round trip: read the id, settle it.
void on_echo(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const json message = json::parse(text, nullptr, false);
    g_free(text);
    if (!message.is_object()) return;
    if (message.contains("id")) {
        evaluate(floor->view, "settle(" + std::to_string(message.value("id", 0)) + ");");
    } else if (message.contains("round")) {
        floor->round(message.value("round", 0.0));
    } else if (message.contains("ready")) {
        floor->ready();
    }
}

void start_floor(Floor& floor) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "echo");
    g_signal_connect(content, "script-message-received::echo", G_CALLBACK(on_echo), &floor);
    floor.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    floor.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(floor.window), 400, 300);
    gtk_container_add(GTK_CONTAINER(floor.window), GTK_WIDGET(floor.view));
    gtk_widget_show_all(floor.window);
    webkit_web_view_load_html(floor.view, floor_page, "about:blank");
}

// ------------------------------------------------------------------ report

double median_per_call_us(std::vector<double> round_ms) {
    std::sort(round_ms.begin(), round_ms.end());
    return round_ms[round_ms.size() / 2] * 1000.0 / calls;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }

    framework::AppConfig config = main::build_config_on_own_thread("com.pelda.quillmar.dev");
    Floor floor;
    std::vector<double> floor_rounds, app_rounds;

    // The app's side: the welcome window, whose page is the shell page that
    // app_info's guard accepts; the page reports over the bridge.
    const std::string app_round = round_script("(() => window.__desktopBridge.invoke('app_info'))",
                                               "((ms) => window.__desktopBridge.invoke('bench_report', { round: ms }))");
    // A script sent before the page loads runs in the document the load
    // replaces: the probe is sent every second until the page answers.
    const std::string app_probe =
        "if (document.readyState === 'complete' && window.__desktopBridge && !window.__benchReady) {"
        " window.__benchReady = true; window.__desktopBridge.invoke('bench_report', { ready: true }); }";
    std::atomic<bool> app_ready{false};
    auto probe = std::make_shared<std::function<void()>>();

    // Rounds alternate, the plain one first; the first pair warms up.
    const int steps = 2 * (rounds + 1);
    int step = 0;
    std::function<void(const framework::App&)> next_step = [&](const framework::App& app) {
        (void)app.run_on_main_thread([&, app] {
            if (step == steps) {
                app.exit(0);
                return;
            }
            if (step % 2 == 0) {
                evaluate(floor.view, round_script("window.echo", "window.report"));
            } else if (auto w = app.get_window(std::string(shell::welcome_label))) {
                (void)w->eval(app_round);
            }
        });
    };
    auto record = [&](std::vector<double>& into, double ms) {
        if (step >= 2) into.push_back(ms);
        ++step;
    };

    // The program's own assembly, with a setup hook that opens the two sides
    // and a command handler that takes the page's reports first.
    main::StartOptions options;
    options.identifier = "com.pelda.quillmar.dev";
    options.bundle = &bundle::embedded_bundle();
    options.on_command = [&](const framework::App& app, framework::Invocation& call) {
        if (call.command != "bench_report") return commands::invoke_dispatch(app, call);
        const auto* args = std::get_if<std::string>(&call.payload);
        const json report = json::parse(args ? *args : "null", nullptr, false);
        call.responder.resolve_null();
        if (!report.is_object()) return true;
        if (report.contains("round")) {
            (void)app.run_on_main_thread([&, app, ms = report.value("round", 0.0)] {
                record(app_rounds, ms);
                next_step(app);
            });
        } else if (report.contains("ready") && !app_ready.exchange(true)) {
            // Let the page's own start-up calls settle first.
            app.runtime().after(1000ms, [&, app] { next_step(app); });
        }
        return true;
    };
    options.setup = [&](framework::App& app) -> std::expected<void, std::string> {
        if (auto added = app.add_capability(shell::add_shell_capability()); !added) return added;
        *probe = [&, app] {
            if (app_ready) return;
            (void)app.run_on_main_thread([&, app] {
                if (auto w = app.get_window(std::string(shell::welcome_label))) (void)w->eval(app_probe);
            });
            app.runtime().after(1000ms, [&] { (*probe)(); });
        };
        floor.ready = [&, app] {
            if (auto opened = shell::open_shell_window(app, shell::welcome_label); !opened) {
                std::fprintf(stderr, "the welcome window did not open: %s\n", opened.error().c_str());
                app.exit(1);
                return;
            }
            (*probe)();
        };
        floor.round = [&, app](double ms) {
            record(floor_rounds, ms);
            next_step(app);
        };
        start_floor(floor);
        return {};
    };

    int code = -1;
    {
        auto engine = framework::gtk::make_engine({.ephemeral_web_data = true});
        if (!engine) {
            std::fprintf(stderr, "%s\n", engine.error().c_str());
            return 1;
        }
        auto app = main::build_app(std::move(config), options, *engine);
        if (!app) {
            std::fprintf(stderr, "%s\n", app.error().c_str());
            return 1;
        }
        app->runtime().after(std::chrono::seconds(300), [a = *app] { a.exit(99); });
        code = app->run(main::on_run_event);
    }
    if (code != 0 || floor_rounds.empty() || app_rounds.empty()) {
        std::fprintf(stderr, "bridge_round_trip failed (exit %d; 99: no answer in time)\n", code);
        return 1;
    }
    const double plain = median_per_call_us(floor_rounds), app_us = median_per_call_us(app_rounds);
    std::printf("plain WebKit message round trip: %.1f us per call\n", plain);
    std::printf("app_info through the bridge and the command table: %.1f us per call\n", app_us);
    std::printf("ratio: %.2f (median of %d alternating rounds of %d calls each)\n", app_us / plain, rounds, calls);
    return 0;
}
