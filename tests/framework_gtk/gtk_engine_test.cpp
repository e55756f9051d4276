// The GTK engine with real WebKit pages under a private Xvfb display: pages on
// app://localhost served by the test's handler call commands through the page
// bridge, listen to events, fetch from a loopback server, and try to navigate
// away, open windows and forge calls from a sub-frame; menu bars and dialogs
// are worked as a user would.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <csignal>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app.h"
#include "framework/gtk/gtk_engine.h"
#include "gtk_probes.h"
#include "platform/files.h"
#include "platform/scratch_dir.h"
#include "loopback_server.h"
#include "xvfb_display.h"

namespace qm::framework {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class GtkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto display = testing::XvfbDisplay::start(20s);
        ASSERT_TRUE(display.has_value()) << display.error();
        display_.emplace(std::move(*display));
        ::setenv("NO_AT_BRIDGE", "1", 1);
        home_ = platform::testing::make_test_folder("gtk");
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    }
    void TearDown() override {
        display_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

private:
    std::optional<testing::XvfbDisplay> display_;
    fs::path home_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

using testing::notice_in;
using testing::poll_on_main;
using testing::test_timeout;
using testing::toplevel_titled;
using testing::web_process_ids;

AppConfig config() {
    AppConfig c;
    c.product_name = "Quillmar";
    c.version = "0.3.20";
    c.identifier = "com.pelda.quillmar.dev";
    c.app_folder = "com.pelda.quillmar/desktop-home";
    return c;
}

AppResponse text_response(int status, std::string type, std::string body, Headers extra = {}) {
    AppResponse r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(type)}};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    r.body.assign(body.begin(), body.end());
    return r;
}

// The page: an inline script that the policy must refuse, and a module that
// runs the checks and reports them through the bridge.
constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title>
<script>window.inlineRan = true;</script>
<script type="module" src="/checks.js"></script>
</head><body>checks</body></html>)";

constexpr const char* kChecksJs = R"JS(
const bridge = window.__desktopBridge;
const port = new URLSearchParams(location.search).get("port");
const r = { label: bridge.label, inlineRan: window.inlineRan === true, faultsRecorded: "__quillmarPageFaults" in window };
r.echo = await bridge.invoke("echo", { x: [1, "two"], s: "é", odd: "\u2028\u2029 \\ \"]);window.hit=1;//" });
try { await bridge.invoke("fail"); r.fail = "resolved"; } catch (e) { r.fail = e; }
try { await bridge.invoke("no_such_command"); r.notFound = "resolved"; } catch (e) { r.notFound = e; }
r.bytes = await bridge.invoke("bytes", new Uint8Array([1, 2, 255]));
try {
  const res = await fetch(`http://127.0.0.1:${port}/hello`);
  r.fetch = await res.text();
} catch (e) { r.fetch = "failed: " + e; }
let resolveEvent;
const event = new Promise((resolve) => { resolveEvent = resolve; });
const unlisten = await bridge.listen("test://ping", (e) => resolveEvent(e));
await bridge.invoke("emit_ping");
r.event = await event;
unlisten();
r.hit = "hit" in window;
r.windowOpen = window.open("https://example.com/popup") === null;
await bridge.invoke("report", r);

// A sub-frame of another origin tries to call commands; it must not be heard.
const frame = document.createElement("iframe");
frame.src = `http://127.0.0.1:${port}/frame`;
await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
await new Promise((resolve) => setTimeout(resolve, 200));
await bridge.invoke("frame_done");

// Leaving the app origin is refused by the guard; the page stays.
location.href = "https://example.com/blocked";
await new Promise((resolve) => setTimeout(resolve, 300));
await bridge.invoke("still_here", { href: location.href });
)JS";

constexpr const char* kFrameHtml = R"(<!doctype html><html><body><script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.desktopBridge;
if (h) {
  h.postMessage(JSON.stringify({ id: "f1", cmd: "forged", args: "{}" }));
  h.postMessage(JSON.stringify({ token: "guess", id: "f2", cmd: "forged", args: "{}" }));
}
try { parent.__desktopBridge.invoke("forged"); } catch (e) {}
</script></body></html>)";

// Builds the application on a GTK engine and runs it until it exits by itself,
// or with code 99 once the test's time bound has passed.
int run_on_gtk(Builder& builder, gtk::EngineOptions options = {.ephemeral_web_data = true}) {
    auto engine = gtk::make_engine(std::move(options));
    if (!engine) {
        ADD_FAILURE() << engine.error();
        return -1;
    }
    auto app = builder.build(config(), *engine);
    if (!app) {
        ADD_FAILURE() << app.error();
        return -1;
    }
    app->runtime().after(test_timeout(), [app = *app] { app.exit(99); });
    return app->run({});
}

// The menu item labelled `label` anywhere below `widget`, submenus included.
GtkMenuItem* menu_item(GtkWidget* widget, const std::string& label) {
    if (GTK_IS_MENU_ITEM(widget)) {
        const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        if (text && label == text) return GTK_MENU_ITEM(widget);
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
            if (GtkMenuItem* found = menu_item(sub, label)) return found;
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkMenuItem* found = nullptr;
    for (GList* l = children; l && !found; l = l->next) found = menu_item(GTK_WIDGET(l->data), label);
    g_list_free(children);
    return found;
}

// Chooses the item in the menu bar of the window titled `window_title`; false when it is not there.
bool choose(const std::string& window_title, const std::string& label) {
    GtkWindow* window = toplevel_titled(window_title);
    GtkMenuItem* item = window ? menu_item(GTK_WIDGET(window), label) : nullptr;
    if (!item) return false;
    gtk_menu_item_activate(item);
    return true;
}

Menu test_menu(const std::string& id, const std::string& label) {
    Menu menu;
    menu.submenus.push_back({"Test",
                             {MenuItem{id, label}, MenuSeparator{},
                              PredefinedItem{PredefinedAction::close_window, "Close Window"}}});
    return menu;
}

struct Observed {
    std::mutex m;
    std::optional<json> report;
    std::optional<std::string> echo_caller;
    std::vector<std::string> refused_navigations;
    std::vector<std::string> new_windows;
    int forged = 0;
    bool frame_done = false;
    std::optional<std::string> still_here;
    std::vector<std::string> app_requests;
};

TEST(GtkEngine, PagesTalkToTheApplicationThroughTheBridge) {
    testing::LoopbackServer server({{"/hello", {"text/plain", "hello from loopback"}},
                                    {"/frame", {"text/html", kFrameHtml}}});
    Observed seen;

    Builder builder;
    builder
        .app_scheme([&](const AppRequest& req) {
            {
                std::lock_guard lock(seen.m);
                seen.app_requests.push_back(req.url);
            }
            const auto url = qm::net::Url::parse(req.url);
            const std::string path = url ? url->path : "";
            const Headers policy = {{"Content-Security-Policy",
                                     "default-src 'self'; script-src 'self'; connect-src 'self' http://127.0.0.1:*; "
                                     "frame-src http://127.0.0.1:*"}};
            if (path == "/index.html") return text_response(200, "text/html", kIndexHtml, policy);
            if (path == "/checks.js") return text_response(200, "text/javascript", kChecksJs);
            return text_response(404, "text/plain", "asset not found: " + path);
        })
        .on_command([&](const App& app, Invocation& call) {
            std::lock_guard lock(seen.m);
            const auto& args = std::holds_alternative<std::string>(call.payload) ? std::get<std::string>(call.payload)
                                                                                 : std::string();
            if (call.command == "echo") {
                seen.echo_caller = call.caller.label + " " + (call.caller.url ? call.caller.url->href() : "?");
                call.responder.resolve(args);
            } else if (call.command == "fail") {
                call.responder.reject_message("坏了");
            } else if (call.command == "bytes") {
                json out = json::array();
                for (auto b : std::get<std::vector<std::uint8_t>>(call.payload)) out.push_back(b);
                call.responder.resolve(out.dump());
            } else if (call.command == "emit_ping") {
                (void)app.emit("test://ping", R"({"n":1,"s":"</script>\"']);window.hit=1;//\u2028"})");
                call.responder.resolve_null();
            } else if (call.command == "report") {
                seen.report = json::parse(args, nullptr, false);
                call.responder.resolve_null();
            } else if (call.command == "forged") {
                ++seen.forged;
                call.responder.resolve_null();
            } else if (call.command == "frame_done") {
                seen.frame_done = true;
                call.responder.resolve_null();
            } else if (call.command == "still_here") {
                seen.still_here = json::parse(args, nullptr, false).value("href", "");
                call.responder.resolve_null();
                app.exit(0);
            } else {
                return false;
            }
            return true;
        })
        .setup([&](App& app) -> std::expected<void, std::string> {
            // Pages of the app origin in "main" may listen to events.
            if (auto added = app.add_capability({"test", "", {"main"}, {}, {"core:default"}}); !added)
                return std::unexpected(added.error());
            auto window = app.create_window({
                .label = "main",
                .url = "index.html?port=" + std::to_string(server.port()),
                .title = "checks",
                .width = 800,
                .height = 600,
                .on_navigation =
                    [&](const qm::net::Url& url) {
                        // WebKit asks for sub-frames too: let the test's frame in.
                        if (url.scheme == "app" || url.path == "/frame") return true;
                        std::lock_guard lock(seen.m);
                        seen.refused_navigations.push_back(url.href());
                        return false;
                    },
                .on_new_window =
                    [&](const NewWindowRequest& r) {
                        std::lock_guard lock(seen.m);
                        seen.new_windows.push_back(r.url);
                    },
            });
            if (!window) return std::unexpected(window.error());
            return {};
        });
    const int code = run_on_gtk(builder);

    std::lock_guard lock(seen.m);
    std::string progress = "requests:";
    for (const auto& u : seen.app_requests) progress += " " + u;
    progress += seen.report ? "; reported " + seen.report->dump() : "; no report";
    progress += seen.frame_done ? "; frame done" : "";
    for (const auto& u : seen.refused_navigations) progress += "; refused " + u;
    ASSERT_EQ(code, 0) << "the page did not finish its checks in time (exit code 99 is the timeout): " << progress;
    ASSERT_TRUE(seen.report.has_value());
    const json& r = *seen.report;
    EXPECT_EQ(r["label"], "main");
    EXPECT_EQ(r["inlineRan"], false) << "the policy header must stop inline scripts";
    EXPECT_EQ(r["faultsRecorded"], false) << "pages record their faults only when a test asks for it";
    EXPECT_EQ(r["echo"], json::parse(R"({"x":[1,"two"],"s":"é","odd":"\u2028\u2029 \\ \"]);window.hit=1;//"})"));
    EXPECT_EQ(r["hit"], false) << "text in an answer or an event never runs in the page";
    EXPECT_EQ(r["fail"], "坏了") << "a string error arrives unchanged";
    EXPECT_EQ(r["notFound"], "Command no_such_command not found");
    EXPECT_EQ(r["bytes"], json::parse("[1,2,255]"));
    EXPECT_EQ(r["fetch"], "hello from loopback");
    EXPECT_EQ(r["event"],
              json::parse(R"({"event":"test://ping","payload":{"n":1,"s":"</script>\"']);window.hit=1;//\u2028"}})"));
    EXPECT_EQ(r["windowOpen"], true);

    EXPECT_EQ(seen.echo_caller, "main app://localhost/index.html?port=" + std::to_string(server.port()))
        << "the caller comes from the web view";
    EXPECT_EQ(seen.new_windows, (std::vector<std::string>{"https://example.com/popup"}));
    EXPECT_TRUE(seen.frame_done);
    EXPECT_EQ(seen.forged, 0) << "a sub-frame's messages must be ignored";
    EXPECT_EQ(seen.refused_navigations, (std::vector<std::string>{"https://example.com/blocked"}));
    ASSERT_TRUE(seen.still_here.has_value());
    EXPECT_EQ(*seen.still_here, "app://localhost/index.html?port=" + std::to_string(server.port()));
    EXPECT_GE(server.requests(), 2) << "the fetch and the frame reached the loopback server";
}

TEST(GtkEngine, HttpSpellingOfTheAppOriginNeverLoads) {
    // The guard allows it, the engine still refuses: it would go to the network.
    std::vector<std::string> finished;
    Builder builder;
    builder.app_scheme([](const AppRequest&) { return text_response(200, "text/html", "<p>ok</p>"); })
        .setup([&](App& app) -> std::expected<void, std::string> {
            auto w = app.create_window({.label = "main",
                                        .url = "start.html",
                                        .on_navigation = [](const qm::net::Url&) { return true; },
                                        .on_page_load = [&, app](const Window& w, PageLoadKind kind, const std::string& url) {
                                            if (kind != PageLoadKind::finished) return;
                                            finished.push_back(url);
                                            if (finished.size() == 1) {
                                                (void)w.navigate("http://app.localhost/start.html");
                                                // A page that loads afterwards shows the refusal did not stop the window.
                                                app.runtime().after(300ms, [w] { (void)w.navigate("app://localhost/second.html"); });
                                            } else {
                                                app.exit(0);
                                            }
                                        }});
            if (!w) return std::unexpected(w.error());
            return {};
        });
    ASSERT_EQ(run_on_gtk(builder), 0);
    EXPECT_EQ(finished, (std::vector<std::string>{"app://localhost/start.html", "app://localhost/second.html"}));
}

TEST(GtkEngine, DownloadsGoWhereTheHandlerAllows) {
    testing::LoopbackServer server({{"/allowed.bin", {"application/octet-stream", "payload-1"}},
                                    {"/refused.bin", {"application/octet-stream", "payload-2"}}});
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    std::vector<std::string> asked, finished;
    std::optional<fs::path> downloads;
    bool started = false;

    Builder builder;
    builder.app_scheme([](const AppRequest&) { return text_response(200, "text/html", "<p>start</p>"); })
        .setup([&](App& app) -> std::expected<void, std::string> {
            downloads = app.path().download_dir().value();
            fs::create_directories(*downloads);
            auto w = app.create_window({
                .label = "live",
                .url = "start.html",
                .on_download =
                    [&, app](const Window&, const DownloadRequested& d) {
                        asked.push_back(d.url.path + " -> " + d.destination.string());
                        const bool allowed = d.url.path == "/allowed.bin";
                        // A refused download reports nothing more; give it a moment to show it would.
                        if (!allowed) app.runtime().after(500ms, [app] { app.exit(0); });
                        return allowed;
                    },
                .on_download_finished =
                    [&](const Window& w, const DownloadFinished& d) {
                        finished.push_back(d.url.path + (d.success ? " ok" : " failed"));
                        (void)w.navigate(base + "/refused.bin");
                    },
                .on_page_load =
                    [&](const Window& w, PageLoadKind kind, const std::string&) {
                        // The load that turns into a download ends too; start only once.
                        if (kind != PageLoadKind::finished || started) return;
                        started = true;
                        (void)w.navigate(base + "/allowed.bin");
                    },
            });
            if (!w) return std::unexpected(w.error());
            return {};
        });
    ASSERT_EQ(run_on_gtk(builder), 0) << "the download did not finish in time";
    ASSERT_TRUE(downloads.has_value());
    EXPECT_EQ(asked, (std::vector<std::string>{"/allowed.bin -> " + (*downloads / "allowed.bin").string(),
                                               "/refused.bin -> " + (*downloads / "refused.bin").string()}));
    EXPECT_EQ(finished, (std::vector<std::string>{"/allowed.bin ok"}));
    std::ifstream in(*downloads / "allowed.bin");
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "payload-1");
    EXPECT_FALSE(fs::exists(*downloads / "refused.bin"));
}

// The menu bar follows the application menu, also when it changes from
// another thread; an item's id reaches the listener with the window, and
// Close Window on the last window ends the application.
TEST(GtkEngine, MenuChoicesReachTheListenerAndCloseWindowEndsTheApplication) {
    std::vector<std::string> heard;
    std::vector<std::string> windows_at_exit;
    Builder builder;
    builder.app_scheme([](const AppRequest&) { return text_response(200, "text/html", "<p>menus</p>"); })
        .on_menu_event([&](const App& app, const MenuEvent& event) {
            heard.push_back(event.id + "@" + event.window.value_or("?"));
            if (event.id != "first") return;
            app.runtime().spawn([app] { app.set_menu(test_menu("second", "Second")); });
            // The old bar goes and the new one comes on the main thread.
            poll_on_main(app, [] { return choose("menus", "Second"); });
        })
        .setup([&](App& app) -> std::expected<void, std::string> {
            app.set_menu(test_menu("first", "First"));
            auto w = app.create_window({.label = "main", .url = "start.html", .title = "menus"});
            if (!w) return std::unexpected(w.error());
            poll_on_main(app, [] { return choose("menus", "First"); });
            poll_on_main(app, [&heard] { return heard.size() == 2 && choose("menus", "Close Window"); });
            return {};
        });
    auto engine = gtk::make_engine({.ephemeral_web_data = true});
    ASSERT_TRUE(engine.has_value()) << engine.error();
    auto app = builder.build(config(), *engine);
    ASSERT_TRUE(app.has_value()) << app.error();
    app->runtime().after(test_timeout(), [app = *app] { app.exit(99); });
    const int code = app->run([&](const App& a, const RunEvent& e) {
        if (e.kind == RunEventKind::exit_requested) windows_at_exit = a.window_labels();
    });
    EXPECT_EQ(code, 0) << "the application did not end by closing its window (99 is the timeout)";
    EXPECT_EQ(heard, (std::vector<std::string>{"first@main", "second@main"}));
    EXPECT_TRUE(windows_at_exit.empty()) << "the closed window was still known";
    EXPECT_EQ(toplevel_titled("menus"), nullptr);
}

// A dialog the user answers gives that answer; one still open when the
// application ends is closed and answered as cancelled.
TEST(GtkEngine, DialogsAreAnsweredOnceByTheUserOrByTheExit) {
    std::mutex m;
    std::vector<std::string> answers;
    std::optional<work::TaskHandle<void>> asking;
    Builder builder;
    builder.dialogs()
        .app_scheme([](const AppRequest&) { return text_response(200, "text/html", "<p>dialogs</p>"); })
        .setup([&](App& app) -> std::expected<void, std::string> {
            auto w = app.create_window({.label = "main", .url = "start.html", .title = "dialogs"});
            if (!w) return std::unexpected(w.error());
            asking = app.runtime().spawn_blocking([app, &m, &answers] {
                for (const char* title : {"first question", "second question"}) {
                    const bool yes = app.dialogs().confirm(
                        {.title = title, .message = "?", .ok_label = "Yes", .cancel_label = "No", .parent = "main"});
                    std::lock_guard lock(m);
                    answers.push_back(std::string(title) + (yes ? ": yes" : ": no"));
                }
            });
            poll_on_main(app, [] {
                GtkWindow* dialog = toplevel_titled("first question");
                if (dialog) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                return dialog != nullptr;
            });
            poll_on_main(app, [app] {
                if (!toplevel_titled("second question")) return false;
                app.exit(0);
                return true;
            });
            return {};
        });
    ASSERT_EQ(run_on_gtk(builder), 0) << "the dialogs did not show in time";
    ASSERT_TRUE(asking.has_value());
    const auto ended = asking->join_for(test_timeout());
    ASSERT_TRUE(ended.has_value()) << "the asking task did not end";
    EXPECT_TRUE(ended->has_value()) << ended->error().text();
    EXPECT_EQ(answers, (std::vector<std::string>{"first question: yes", "second question: no"}));
    EXPECT_EQ(toplevel_titled("first question"), nullptr);
    EXPECT_EQ(toplevel_titled("second question"), nullptr);
}

// ---------------------------------------------------------------- spare views

// A page that reports what its bridge says of it, asks who it is, waits for
// an event meant for it and reports.
constexpr const char* kAskJs = R"JS(
const bridge = window.__desktopBridge;
const r = { bridgeLabel: bridge ? bridge.label : null, href: location.href };
r.answer = await bridge.invoke("whoami");
let resolveEvent;
const event = new Promise((resolve) => { resolveEvent = resolve; });
await bridge.listen("test://yours", (e) => resolveEvent(e.payload));
await bridge.invoke("listening");
r.event = await event;
await bridge.invoke("report", r);
)JS";

// The page of a window made from a spare: it asks, then tries to leave.
const std::string kWhoJs = std::string(kAskJs) + "location.href = \"https://example.com/leave-\" + bridge.label;\n";

// "/<name>.html", whose module is "/<name>.js".
std::string module_page_html(const std::string& name) {
    return R"(<!doctype html><script type="module" src="/)" + name + R"(.js"></script>)";
}

// The app origin's answers for module_page_html(name) and its module `script`.
AppResponse module_page(const AppRequest& req, const std::string& name, const std::string& script) {
    const auto url = qm::net::Url::parse(req.url);
    const std::string path = url ? url->path : "";
    if (path == "/" + name + ".html")
        return text_response(200, "text/html", module_page_html(name),
                             {{"Content-Security-Policy", "default-src 'self'; script-src 'self'"}});
    if (path == "/" + name + ".js") return text_response(200, "text/javascript", script);
    return text_response(404, "text/plain", "asset not found: " + path);
}

std::string spare_event_name(gtk::SpareEvent e) {
    switch (e) {
        case gtk::SpareEvent::prepared: return "prepared";
        case gtk::SpareEvent::ready: return "ready";
        case gtk::SpareEvent::taken: return "taken";
        case gtk::SpareEvent::dropped: return "dropped";
    }
    return "?";
}

AppResponse who_page(const AppRequest& req) { return module_page(req, "who", kWhoJs); }
AppResponse ask_page(const AppRequest& req) { return module_page(req, "ask", kAskJs); }

// Two windows on another origin than the app's (as the live window is), each
// made from the spare of its own hint, one as soon as the spare exists and one
// once its blank page has loaded: nothing of the blank page or of the other
// window reaches them. Each page's bridge carries its
// own label, its calls arrive with its own label and address and are answered
// in that page, an event for one window reaches only that one, each window's
// guard and page-load hook see only that window's pages.
TEST(GtkEngine, WindowsMadeFromSparesKeepTheirOwnIdentity) {
    struct PerWindow {
        std::vector<std::string> loads, guarded;
        std::optional<json> report;
    };
    // Commands may be answered on other threads; a hint taken under it reports its spare at once.
    std::recursive_mutex m;
    std::map<std::string, PerWindow> seen;
    std::vector<std::string> spare_events, callers;
    int listening = 0, prepared_spares = 0;
    std::optional<WindowHint> hint;
    std::optional<App> running;
    testing::LoopbackServer server(
        {{"/who.html", {"text/html", module_page_html("who")}}, {"/who.js", {"text/javascript", kWhoJs}}});
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    auto open = [&](const App& app, const std::string& label) {
        auto w = app.create_window({
            .label = label,
            .url = origin + "/who.html?w=" + label,
            .title = "who " + label,
            .on_navigation =
                [&m, &seen, label](const qm::net::Url& url) {
                    std::lock_guard lock(m);
                    seen[label].guarded.push_back(url.href());
                    return false;
                },
            .on_page_load = [&m, &seen, label](const Window&, PageLoadKind kind, const std::string& url) {
                std::lock_guard lock(m);
                seen[label].loads.push_back((kind == PageLoadKind::started ? "started " : "finished ") + url);
            },
        });
        if (!w) ADD_FAILURE() << w.error();
    };
    gtk::EngineOptions options{.ephemeral_web_data = true};
    options.spare_events = [&](gtk::SpareEvent e) {
        std::lock_guard lock(m);
        spare_events.push_back(spare_event_name(e));
        // "a" comes while its spare's blank page may still load, "b" once it has loaded.
        const bool for_a = e == gtk::SpareEvent::prepared && prepared_spares++ == 0;
        const bool for_b = e == gtk::SpareEvent::ready && prepared_spares == 2;
        if (!running || !(for_a || for_b)) return;
        const std::string label = for_a ? "a" : "b";
        (void)running->run_on_main_thread([&, label, app = *running] { open(app, label); });
    };

    Builder builder;
    builder.app_scheme(who_page)
        .on_command([&](const App& app, Invocation& call) {
            std::lock_guard lock(m);
            if (call.command == "whoami") {
                callers.push_back(call.caller.label + " " + (call.caller.url ? call.caller.url->href() : "?"));
                call.responder.resolve(json(call.caller.label).dump());
            } else if (call.command == "listening") {
                call.responder.resolve_null();
                if (call.caller.label == "a") hint = app.expect_window();  // the second window's hint
                // Both listen before either hears of its event.
                if (++listening == 2) {
                    (void)app.emit_to("a", "test://yours", R"("for a")");
                    (void)app.emit_to("b", "test://yours", R"("for b")");
                }
            } else if (call.command == "report") {
                seen[call.caller.label].report = json::parse(std::get<std::string>(call.payload), nullptr, false);
                call.responder.resolve_null();
            } else {
                return false;
            }
            return true;
        })
        .setup([&](App& app) -> std::expected<void, std::string> {
            running = app;
            if (auto added = app.add_capability({"test", "", {"a", "b"}, {origin + "/*"}, {"core:default"}}); !added)
                return std::unexpected(added.error());
            hint = app.expect_window();
            // Done once both windows tried to leave.
            poll_on_main(app, [&, app] {
                {
                    std::lock_guard lock(m);
                    if (seen["a"].guarded.empty() || seen["b"].guarded.empty()) return false;
                    hint.reset();
                }
                // Outside the lock: the windows' hooks may run while they close.
                app.exit(0);
                return true;
            });
            return {};
        });
    const int code = run_on_gtk(builder, options);
    running.reset();
    std::string progress = "spare events: " + json(spare_events).dump() + "; callers: " + json(callers).dump();
    for (const auto& [label, w] : seen)
        progress += "; " + label + " loads " + json(w.loads).dump() + " report " + (w.report ? w.report->dump() : "none");
    ASSERT_EQ(code, 0) << "the windows did not finish in time (99 is the timeout); " << progress;
    std::erase(spare_events, "ready");  // the first spare may or may not have loaded when taken
    EXPECT_EQ(spare_events, (std::vector<std::string>{"prepared", "taken", "prepared", "taken"}))
        << "both windows came from a spare";
    for (const std::string label : {"a", "b"}) {
        SCOPED_TRACE(label);
        const PerWindow& w = seen[label];
        const std::string page = origin + "/who.html?w=" + label;
        ASSERT_TRUE(w.report.has_value());
        EXPECT_EQ((*w.report)["bridgeLabel"], label);
        EXPECT_EQ((*w.report)["href"], page);
        EXPECT_EQ((*w.report)["answer"], label) << "the answer reached the page that asked";
        EXPECT_EQ((*w.report)["event"], "for " + label);
        EXPECT_EQ(w.loads, (std::vector<std::string>{"started " + page, "finished " + page}))
            << "the blank page never shows as the window's";
        EXPECT_EQ(w.guarded, (std::vector<std::string>{"https://example.com/leave-" + label}));
    }
    EXPECT_EQ(callers, (std::vector<std::string>{"a " + origin + "/who.html?w=a", "b " + origin + "/who.html?w=b"}));
}

int web_processes(const std::set<int>& earlier) { return static_cast<int>(web_process_ids(earlier).size()); }

// A hint taken on the main thread has its spare started before the call
// returns, so its web process starts beside whatever the caller shows next.
// A spare that no window takes goes with the end of its hint, and its web
// process with it.
TEST(GtkEngine, ASpareNobodyTakesIsDroppedWhenTheHintEnds) {
    const std::set<int> earlier = web_process_ids();
    std::vector<std::string> spare_events, when_taken;
    std::optional<WindowHint> hint;
    int processes_with_spare = -1;
    gtk::EngineOptions options{.ephemeral_web_data = true};
    options.spare_events = [&](gtk::SpareEvent e) {
        spare_events.push_back(spare_event_name(e));
        if (e != gtk::SpareEvent::ready) return;
        processes_with_spare = web_processes(earlier);
        hint.reset();
    };
    Builder builder;
    builder.app_scheme(who_page).setup([&](App& app) -> std::expected<void, std::string> {
        hint = app.expect_window();
        when_taken = spare_events;
        poll_on_main(app, [&, app] {
            if (spare_events.empty() || spare_events.back() != "dropped" || web_processes(earlier) != 0) return false;
            app.exit(0);
            return true;
        });
        return {};
    });
    const int code = run_on_gtk(builder, options);
    EXPECT_EQ(when_taken, (std::vector<std::string>{"prepared"})) << "the spare waited for the loop";
    EXPECT_EQ(spare_events, (std::vector<std::string>{"prepared", "ready", "dropped"}));
    ASSERT_EQ(code, 0) << "the spare's web process did not end in time (99 is the timeout)";
    EXPECT_EQ(processes_with_spare, 1);
}

// While a hint's spare waits (the live window's, while the home starts), a
// window on the app origin opened meanwhile leaves it alone and joins the
// app's own process; the window on another origin that comes next takes it.
TEST(GtkEngine, AnAppWindowNeverTakesTheSpareOfAHint) {
    std::mutex m;
    std::vector<std::string> spare_events;
    std::map<std::string, std::vector<std::string>> events_when_asked;
    std::optional<WindowHint> hint;
    testing::LoopbackServer server(
        {{"/ask.html", {"text/html", module_page_html("ask")}}, {"/ask.js", {"text/javascript", kAskJs}}});
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    auto open = [](const App& app, const std::string& label, const std::string& url) {
        if (auto w = app.create_window({.label = label, .url = url, .title = "spare " + label}); !w) ADD_FAILURE() << w.error();
    };
    gtk::EngineOptions options{.ephemeral_web_data = true};
    options.spare_events = [&](gtk::SpareEvent e) {
        std::lock_guard lock(m);
        spare_events.push_back(spare_event_name(e));
    };
    Builder builder;
    builder.app_scheme(ask_page)
        .on_command([&](const App& app, Invocation& call) {
            const std::string label = call.caller.label;
            if (call.command != "whoami" && call.command != "listening" && call.command != "report") return false;
            call.responder.resolve(call.command == "whoami" ? json(label).dump() : "null");
            if (call.command != "whoami") return true;
            {
                std::lock_guard lock(m);
                events_when_asked[label] = spare_events;
            }
            // Outside the lock: the spare's events are told under it.
            if (label == "app") {
                (void)app.run_on_main_thread([app, open, origin] { open(app, "live", origin + "/ask.html?w=live"); });
            } else {
                hint.reset();
                app.exit(0);
            }
            return true;
        })
        .setup([&](App& app) -> std::expected<void, std::string> {
            if (auto added = app.add_capability({"all", "", {"app", "live"}, {origin + "/*"}, {"core:default"}}); !added)
                return std::unexpected(added.error());
            hint = app.expect_window();
            // Once the spare's page has loaded, so that it is there for the taking.
            poll_on_main(app, [&, app] {
                {
                    std::lock_guard lock(m);
                    if (std::find(spare_events.begin(), spare_events.end(), "ready") == spare_events.end()) return false;
                }
                open(app, "app", "ask.html?w=app");
                return true;
            });
            return {};
        });
    const int code = run_on_gtk(builder, options);
    std::lock_guard lock(m);
    ASSERT_EQ(code, 0) << "the windows did not ask in time (99 is the timeout); spare events " << json(spare_events).dump();
    EXPECT_EQ(events_when_asked["app"], (std::vector<std::string>{"prepared", "ready"})) << "the app window left the spare";
    EXPECT_EQ(events_when_asked["live"], (std::vector<std::string>{"prepared", "ready", "taken"}))
        << "the window the hint was for took it";
}

// The web view inside `widget`, searched as GTK nests it.
WebKitWebView* web_view_in(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    WebKitWebView* found = nullptr;
    for (GList* c = children; c && !found; c = c->next) found = web_view_in(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// The last handle on an application may go on any thread and at any time
// after its loop ended: a worker finishing a task, a thread that outlives the
// exit. The engine lets go of its windows, its spare and the web context on
// the main thread when the loop ends, and waits there for WebKit to let go of
// the context too (which it may do a few loop turns after the last view has
// gone), so that the context has ended, on the main thread, by the
// time the loop returns: what the last thread frees holds nothing of GTK or
// WebKit.
TEST(GtkEngine, LetsGoOfWebKitOnTheMainThreadWhenTheLoopEnds) {
    struct Ended {
        bool ended = false;
        std::thread::id on;
    } context;
    bool spare_ready = false;
    std::optional<WindowHint> hint;
    std::optional<App> held;
    gtk::EngineOptions options{.ephemeral_web_data = true};
    options.spare_events = [&](gtk::SpareEvent e) { spare_ready = spare_ready || e == gtk::SpareEvent::ready; };
    Builder builder;
    builder.app_scheme(who_page).setup([&](App& app) -> std::expected<void, std::string> {
        held = app;
        if (auto w = app.create_window({.label = "main", .url = "who.html?w=main", .title = "holds the context"}); !w)
            return std::unexpected(w.error());
        // A spare is in flight or ready when the loop ends.
        hint = app.expect_window();
        poll_on_main(app, [&, app] {
            GtkWindow* window = toplevel_titled("holds the context");
            WebKitWebView* view = window ? web_view_in(GTK_WIDGET(window)) : nullptr;
            if (!view || !spare_ready) return false;
            g_object_weak_ref(
                G_OBJECT(webkit_web_view_get_context(view)),
                +[](gpointer data, GObject*) { *static_cast<Ended*>(data) = {true, std::this_thread::get_id()}; },
                &context);
            app.exit(0);
            return true;
        });
        return {};
    });
    ASSERT_EQ(run_on_gtk(builder, options), 0) << "the window and the spare were not made in time (99 is the timeout)";
    ASSERT_TRUE(held.has_value());
    // The application is still held, as by a thread that has not let go yet.
    EXPECT_TRUE(context.ended) << "the web context outlived the loop";
    EXPECT_EQ(context.on, std::this_thread::get_id()) << "the web context did not end on the main thread";
    EXPECT_EQ(toplevel_titled("holds the context"), nullptr) << "the window outlived the loop";
    std::thread([app = std::move(*held), hint = std::move(hint)]() mutable {
        hint.reset();
        App last = std::move(app);
    }).join();
    held.reset();
}

// ---------------------------------------------------------------- the app's shared web process


// Answers the calls of the page of kAskJs: who it is, and its event once it
// listens; hands its report to `report`. False for any other command.
bool answer_ask_page(const App& app, Invocation& call, const std::function<void(json)>& report) {
    const std::string label = call.caller.label;
    if (call.command == "whoami") {
        call.responder.resolve(json(label).dump());
    } else if (call.command == "listening") {
        call.responder.resolve_null();
        (void)app.emit_to(label, "test://yours", json("for " + label).dump());
    } else if (call.command == "report") {
        report(json::parse(std::get<std::string>(call.payload), nullptr, false));
        call.responder.resolve_null();
    } else {
        return false;
    }
    return true;
}

// What the windows of the shared-process tests did, and the web processes seen.
struct SharedProcessRun {
    int code = -1;
    std::string origin;  // of the window on another origin
    std::map<std::string, std::vector<json>> reports;
    std::map<std::string, std::vector<std::string>> loads;
    std::vector<std::string> callers;
    std::set<int> with_app_windows, with_other_window, after_kill;
    int killed = 0;
};

// Two app windows "a" and "b" on the app origin, made at once, then a window
// "other" on a loopback origin, as the live window is. Each page asks who it
// is and waits for an event meant for it. With `kill`, the web process of the
// app windows is then killed, and the run goes on until both have asked again.
SharedProcessRun run_shared_process(bool kill) {
    SharedProcessRun run;
    const std::set<int> earlier = web_process_ids();
    std::mutex m;
    testing::LoopbackServer server(
        {{"/ask.html", {"text/html", module_page_html("ask")}}, {"/ask.js", {"text/javascript", kAskJs}}});
    run.origin = "http://127.0.0.1:" + std::to_string(server.port());
    auto reports = [&](const std::string& label) {
        std::lock_guard lock(m);
        return run.reports[label].size();
    };
    auto open = [&](const App& app, const std::string& label, const std::string& url) {
        auto w = app.create_window({
            .label = label,
            .url = url,
            .title = "ask " + label,
            .on_page_load = [&m, &run, label](const Window&, PageLoadKind kind, const std::string& url) {
                std::lock_guard lock(m);
                run.loads[label].push_back((kind == PageLoadKind::started ? "started " : "finished ") + url);
            },
        });
        if (!w) ADD_FAILURE() << w.error();
    };

    Builder builder;
    builder.app_scheme(ask_page)
        .on_command([&](const App& app, Invocation& call) {
            const std::string label = call.caller.label;
            std::lock_guard lock(m);
            if (call.command == "whoami")
                run.callers.push_back(label + " " + (call.caller.url ? call.caller.url->href() : "?"));
            return answer_ask_page(app, call, [&](json report) { run.reports[label].push_back(std::move(report)); });
        })
        .setup([&](App& app) -> std::expected<void, std::string> {
            if (auto added = app.add_capability({"app", "", {"a", "b"}, {}, {"core:default"}}); !added)
                return std::unexpected(added.error());
            if (auto added = app.add_capability({"other", "", {"other"}, {run.origin + "/*"}, {"core:default"}}); !added)
                return std::unexpected(added.error());
            open(app, "a", "ask.html?w=a");
            open(app, "b", "ask.html?w=b");
            poll_on_main(app, [&, app] {
                if (reports("a") < 1 || reports("b") < 1) return false;
                run.with_app_windows = web_process_ids(earlier);
                open(app, "other", run.origin + "/ask.html?w=other");
                poll_on_main(app, [&, app] {
                    if (reports("other") < 1) return false;
                    run.with_other_window = web_process_ids(earlier);
                    if (!kill || run.with_app_windows.size() != 1) {
                        app.exit(0);
                        return true;
                    }
                    run.killed = *run.with_app_windows.begin();
                    ::kill(run.killed, SIGKILL);
                    poll_on_main(app, [&, app] {
                        if (reports("a") < 2 || reports("b") < 2 || web_process_ids(earlier).contains(run.killed)) return false;
                        run.after_kill = web_process_ids(earlier);
                        app.exit(0);
                        return true;
                    });
                    return true;
                });
                return true;
            });
            return {};
        });
    run.code = run_on_gtk(builder);
    return run;
}

void expect_answered_as_itself(const SharedProcessRun& run, const std::string& label, const std::string& page,
                               std::size_t rounds) {
    SCOPED_TRACE(label);
    ASSERT_EQ(run.reports.at(label).size(), rounds);
    for (const json& report : run.reports.at(label)) {
        EXPECT_EQ(report["bridgeLabel"], label);
        EXPECT_EQ(report["href"], page);
        EXPECT_EQ(report["answer"], label) << "the answer reached the page that asked";
        EXPECT_EQ(report["event"], "for " + label) << "the event reached the page it was meant for";
    }
}

std::string progress(const SharedProcessRun& run) {
    std::string out = "callers " + json(run.callers).dump();
    for (const auto& [label, r] : run.reports) out += "; " + label + " reports " + json(r).dump();
    for (const auto& [label, l] : run.loads) out += "; " + label + " loads " + json(l).dump();
    return out;
}

// Windows on the app origin run in one web process, each with a bridge of its
// own: their calls arrive with their own label and address and are answered
// in the page that asked. A window on another origin has a process of its own.
TEST(GtkEngine, AppWindowsShareOneWebProcessAndEachIsAnsweredAsItself) {
    const SharedProcessRun run = run_shared_process(false);
    ASSERT_EQ(run.code, 0) << "the windows did not report in time (99 is the timeout); " << progress(run);
    EXPECT_EQ(run.with_app_windows.size(), 1u) << "the two app windows share one web process";
    EXPECT_EQ(run.with_other_window.size(), 2u) << "the window on another origin has a process of its own";
    expect_answered_as_itself(run, "a", "app://localhost/ask.html?w=a", 1);
    expect_answered_as_itself(run, "b", "app://localhost/ask.html?w=b", 1);
    expect_answered_as_itself(run, "other", run.origin + "/ask.html?w=other", 1);
    std::vector<std::string> callers = run.callers;
    std::sort(callers.begin(), callers.end());
    EXPECT_EQ(callers, (std::vector<std::string>{"a app://localhost/ask.html?w=a", "b app://localhost/ask.html?w=b",
                                                 "other " + run.origin + "/ask.html?w=other"}));
}

// When the shared web process is killed, every app window loads its page again
// in a new shared process and its calls are answered again; the window on
// another origin keeps its process and its page.
TEST(GtkEngine, AppWindowsRecoverWhenTheirWebProcessIsKilled) {
    const SharedProcessRun run = run_shared_process(true);
    ASSERT_EQ(run.code, 0) << "the app windows did not recover in time (99 is the timeout); " << progress(run);
    ASSERT_EQ(run.with_app_windows.size(), 1u);
    ASSERT_EQ(run.with_other_window.size(), 2u);
    std::set<int> other = run.with_other_window;
    other.erase(run.killed);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(run.after_kill.size(), 2u) << "the recovered app windows share one new process";
    EXPECT_TRUE(run.after_kill.contains(*other.begin())) << "the other window's process was left alone";
    for (const std::string label : {"a", "b"}) {
        const std::string page = "app://localhost/ask.html?w=" + label;
        expect_answered_as_itself(run, label, page, 2);
        EXPECT_EQ(run.loads.at(label), (std::vector<std::string>{"started " + page, "finished " + page, "started " + page,
                                                                 "finished " + page}))
            << label << " loaded its page again";
    }
    const std::string other_page = run.origin + "/ask.html?w=other";
    expect_answered_as_itself(run, "other", other_page, 1);
    EXPECT_EQ(run.loads.at("other"), (std::vector<std::string>{"started " + other_page, "finished " + other_page}))
        << "the other window was not touched";
}

// ---------------------------------------------------------------- windows whose web process ends

// What the window "w" of the kill tests showed and reported, and the web
// processes killed under it.
struct KilledWindowRun {
    int code = -1;
    std::string base;        // the origin of its pages
    std::set<int> earlier;   // web processes of tests before, still ending
    std::vector<json> reports;
    std::vector<std::string> loads;
    std::vector<int> killed;

    std::set<int> processes() const { return web_process_ids(earlier); }
    // Whether a process the test killed is still on its way out. The window
    // hears of an end once the process has let go of its connection, which
    // can come a moment before the system shows the process as ended.
    bool a_killed_one_is_ending() const {
        return std::ranges::any_of(processes(), [&](int id) { return std::ranges::count(killed, id) != 0; });
    }
    // Kills the window's one web process once its page has asked `asked`
    // times in all, never while a process starts; false while it waits.
    bool kill_once_asked(std::size_t reported, std::size_t asked) {
        const std::set<int> now = processes();
        if (reported < asked || now.size() != 1 || std::ranges::count(killed, *now.begin()) != 0) return false;
        killed.push_back(*now.begin());
        ::kill(killed.back(), SIGKILL);
        return true;
    }
};

// Runs the window "w" titled `title`, on the app origin or, like the live
// window, on a loopback origin and made from the spare of a hint, first on
// the ask page "?w=first", its process recovered after `policy`. Polls
// `step` on the main thread, with how many reports have come, until it
// returns true.
void run_killed_window(bool app_origin, RecoveryPolicy policy, const std::string& title, KilledWindowRun& run,
                       const std::function<bool(const App&, std::size_t reported)>& step) {
    run.earlier = web_process_ids();
    std::mutex m;
    testing::LoopbackServer server(
        {{"/ask.html", {"text/html", module_page_html("ask")}}, {"/ask.js", {"text/javascript", kAskJs}}});
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    run.base = app_origin ? "app://localhost" : origin;
    std::optional<WindowHint> hint;
    gtk::EngineOptions options{.ephemeral_web_data = true};
    options.recovery = policy;

    Builder builder;
    builder.app_scheme(ask_page)
        .on_command([&](const App& app, Invocation& call) {
            std::lock_guard lock(m);
            return answer_ask_page(app, call, [&](json report) { run.reports.push_back(std::move(report)); });
        })
        .setup([&](App& app) -> std::expected<void, std::string> {
            if (auto added = app.add_capability({"app", "", {"w"}, {}, {"core:default"}}); !added)
                return std::unexpected(added.error());
            if (auto added = app.add_capability({"loopback", "", {"w"}, {origin + "/*"}, {"core:default"}}); !added)
                return std::unexpected(added.error());
            if (!app_origin) hint = app.expect_window();
            auto w = app.create_window({
                .label = "w",
                .url = run.base + "/ask.html?w=first",
                .title = title,
                .on_navigation = [](const qm::net::Url&) { return true; },
                .on_page_load = [&m, &run](const Window&, PageLoadKind kind, const std::string& url) {
                    std::lock_guard lock(m);
                    run.loads.push_back((kind == PageLoadKind::started ? "started " : "finished ") + url);
                },
            });
            if (!w) return std::unexpected(w.error());
            hint.reset();
            poll_on_main(app, [&, app] {
                std::size_t reported = 0;
                {
                    std::lock_guard lock(m);
                    reported = run.reports.size();
                }
                return step(app, reported);
            });
            return {};
        });
    run.code = run_on_gtk(builder, options);
}

// What one window did while its web process was killed again and again.
struct KillRun : KilledWindowRun {
    std::string page;  // the page the window was last sent to
    std::optional<std::string> notice;
    bool view_gone = false;      // no web view shown once the window gave up
    int processes_after = -1;    // web processes of the test once the window gave up
    // With `until_new_process`: the process that came after the last kill,
    // and how many reports and loads there were when it came.
    std::optional<int> new_process;
    std::size_t reports_then = 0, loads_then = 0;
};

// The window "w" shows its first page, is sent to a second one, and then has
// its web process killed `kills` times, each time once its page has asked
// again (or the window has given up). With `until_new_process`, the run ends
// once a new process has come after the last kill, whether or not its page
// has asked.
KillRun run_with_kills(bool app_origin, int kills, RecoveryPolicy policy, bool until_new_process = false) {
    KillRun run;
    bool sent = false;
    run_killed_window(app_origin, policy, "killed", run, [&](const App& app, std::size_t reported) {
        if (!sent) {
            if (reported < 1) return false;
            run.page = run.base + "/ask.html?w=second";
            (void)app.get_window("w")->navigate(run.page);
            sent = true;
            return false;
        }
        GtkWindow* window = toplevel_titled("killed");
        std::optional<std::string> notice = window ? notice_in(GTK_WIDGET(window)) : std::nullopt;
        if (notice) {
            if (run.a_killed_one_is_ending()) return false;
            run.notice = notice;
            run.view_gone = web_view_in(GTK_WIDGET(window)) == nullptr;
            run.processes_after = static_cast<int>(run.processes().size());
            app.exit(0);
            return true;
        }
        if (until_new_process && static_cast<int>(run.killed.size()) == kills) {
            const std::set<int> now = run.processes();
            if (now.size() != 1 || std::ranges::count(run.killed, *now.begin()) != 0) return false;
            run.new_process = *now.begin();
            run.reports_then = reported;
            run.loads_then = run.loads.size();
            app.exit(0);
            return true;
        }
        // Waits for the page of the present process to have asked.
        if (static_cast<int>(run.killed.size()) == kills) {
            if (reported < 2 + run.killed.size() || run.processes().size() != 1) return false;
            app.exit(0);
            return true;
        }
        (void)run.kill_once_asked(reported, 2 + run.killed.size());
        return false;
    });
    return run;
}

// A window whose web process is killed gets a new one that loads the page it
// showed last: the live window (on a loopback origin, made from a spare, with
// a process of its own) as well as a window on the app origin.
TEST(GtkEngine, AWindowLoadsItsLastPageAgainWhenItsWebProcessIsKilled) {
    for (const bool app_origin : {false, true}) {
        SCOPED_TRACE(app_origin ? "app origin" : "loopback origin");
        const KillRun run = run_with_kills(app_origin, 1, {.first_wait = 1ms, .longest_wait = 1ms});
        ASSERT_EQ(run.code, 0) << "the window did not come back in time (99 is the timeout); loads "
                               << json(run.loads).dump() << " reports " << json(run.reports).dump();
        EXPECT_FALSE(run.notice.has_value());
        ASSERT_EQ(run.reports.size(), 3u);
        EXPECT_EQ(run.reports[2]["href"], run.page) << "the page it showed last came back";
        EXPECT_EQ(run.reports[2]["answer"], "w") << "its calls are answered again";
        EXPECT_EQ(run.reports[2]["event"], "for w") << "its events arrive again";
        ASSERT_GE(run.loads.size(), 2u);
        EXPECT_EQ(std::vector(run.loads.end() - 2, run.loads.end()),
                  (std::vector<std::string>{"started " + run.page, "finished " + run.page}));
    }
}

// A window whose process ends again soon after a recovery does not start
// processes without end: once it has ended more often than the policy
// recovers within its period, the window shows a plain notice in place of its
// page and starts no further process.
TEST(GtkEngine, AWindowWhoseProcessKeepsEndingGivesUpWithANotice) {
    for (const bool app_origin : {false, true}) {
        SCOPED_TRACE(app_origin ? "app origin" : "loopback origin");
        const KillRun run = run_with_kills(app_origin, 3, {.first_wait = 1ms, .longest_wait = 2ms, .recoveries = 2});
        ASSERT_EQ(run.code, 0) << "the window neither gave up nor came back (99 is the timeout); loads "
                               << json(run.loads).dump() << " reports " << json(run.reports).dump();
        EXPECT_EQ(run.killed.size(), 3u) << "two recoveries, then the third end gives up";
        EXPECT_EQ(run.reports.size(), 4u) << "the first page, the second, and one each after two recoveries";
        EXPECT_EQ(run.notice, "页面多次意外停止，已不再自动重新载入。");
        EXPECT_TRUE(run.view_gone) << "the notice replaces the page";
        EXPECT_EQ(run.processes_after, 0) << "no process was started for the window after it gave up";
    }
}

// A window whose process ends again soon after a recovery waits before it
// loads its page again, but its new process starts at once, right after the
// old one ended: the web engine ends the whole program when a process it
// starts dies before reporting in, and a process killed over and over (a
// crash loop, or someone killing it every quarter second) is least likely to
// be hit while starting right after it was hit.
TEST(GtkEngine, ANewProcessStartsAtOnceWhileThePageWaits) {
    for (const bool app_origin : {false, true}) {
        SCOPED_TRACE(app_origin ? "app origin" : "loopback origin");
        // The second end waits ten minutes before the page comes back.
        const KillRun run = run_with_kills(app_origin, 2, {.first_wait = 600s, .longest_wait = 600s}, true);
        ASSERT_EQ(run.code, 0) << "no new process came after the second end (99 is the timeout); loads "
                               << json(run.loads).dump() << " reports " << json(run.reports).dump();
        EXPECT_EQ(run.reports_then, 3u) << "the page waits: it asked after the first end only";
        ASSERT_GE(run.loads_then, 2u);
        EXPECT_EQ(run.loads[run.loads_then - 1], "finished " + run.page) << "nothing of the blank page reached the window";
        EXPECT_FALSE(run.notice.has_value());
    }
}

// The button in `widget` that is not in its menu bar, if any.
GtkButton* button_in(GtkWidget* widget) {
    if (GTK_IS_BUTTON(widget)) return GTK_BUTTON(widget);
    if (!GTK_IS_CONTAINER(widget) || GTK_IS_MENU_BAR(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkButton* found = nullptr;
    for (GList* c = children; c && !found; c = c->next)
        if (gtk_widget_get_visible(GTK_WIDGET(c->data))) found = button_in(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// How a window that gave up is brought back.
enum class WayBack {
    // What a restart's handover, the welcome's Open or a new address does to
    // an open live window: it is navigated, shown and focused.
    navigation,
    // The notice's own button.
    button,
};

// What one window did while its process was killed until it gave up, it was
// brought back, and it was killed until it gave up again.
struct ComeBackRun : KilledWindowRun {
    std::string home;  // the page a navigation sends it to
    // At each give-up: the notice, its button's label, the kills so far and
    // the test's web processes.
    std::vector<std::string> notices, buttons;
    std::vector<std::size_t> kills_at_notice;
    std::vector<int> processes_at_notice;
    std::size_t reports_at_back = 0;
    bool going_back = false;     // brought back, and the notice not gone yet
    std::optional<int> back_in;  // the process the window came back in
};

// The window "w" has its web process killed each time its page has asked
// until it gives up (after `ends` ends within a minute); it is then brought
// back `way`, and killed again until it gives up again.
ComeBackRun run_until_it_gives_up_twice(bool app_origin, WayBack way, int ends) {
    constexpr std::size_t kGiveUps = 2;
    ComeBackRun run;
    const RecoveryPolicy policy{.first_wait = 1ms, .longest_wait = 2ms, .recoveries = ends - 1, .period = 60s};
    run_killed_window(app_origin, policy, "comes back", run, [&](const App& app, std::size_t reported) {
        GtkWindow* window = toplevel_titled("comes back");
        if (!window) return false;
        if (const auto notice = notice_in(GTK_WIDGET(window))) {
            if (run.going_back || run.a_killed_one_is_ending()) return false;
            GtkButton* button = button_in(GTK_WIDGET(window));
            run.notices.push_back(*notice);
            run.buttons.push_back(button ? gtk_button_get_label(button) : "");
            run.kills_at_notice.push_back(run.killed.size());
            run.processes_at_notice.push_back(static_cast<int>(run.processes().size()));
            if (run.notices.size() == kGiveUps || (way == WayBack::button && !button)) {
                app.exit(0);
                return true;
            }
            run.reports_at_back = reported;
            run.going_back = true;
            if (way == WayBack::button) {
                gtk_button_clicked(button);
            } else {
                run.home = run.base + "/ask.html?w=home";
                const auto live = app.get_window("w");
                (void)live->navigate(run.home);
                (void)live->show();
                (void)live->set_focus();
            }
            return false;
        }
        run.going_back = false;
        const bool back = run.notices.size() == 1 && !run.back_in;
        if (run.kill_once_asked(reported, run.killed.size() + 1) && back) run.back_in = run.killed.back();
        return false;
    });
    return run;
}

// A window that gave up comes back: the notice's button loads the page it
// showed, and a navigation (a restart's handover, the welcome's Open) loads
// the page it is sent to, each in a new web process whose page is answered
// again. The limit stays: as many ends again within the minute bring the
// notice back. Two ends give up here, as processes are slow to start on a
// busy machine (the live window's test has the program's five).
TEST(GtkEngine, AWindowThatGaveUpComesBackByItsButtonOrANavigation) {
    struct Case {
        const char* name;
        bool app_origin;
        WayBack way;
    };
    constexpr int kEnds = 2;
    const Case cases[] = {
        {"the live window, navigated by a restart's handover", false, WayBack::navigation},
        {"the live window, by the notice's button", false, WayBack::button},
        {"an app window, by the notice's button", true, WayBack::button},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ComeBackRun run = run_until_it_gives_up_twice(c.app_origin, c.way, kEnds);
        ASSERT_EQ(run.code, 0) << "the window did not come back and give up again in time (99 is the timeout); loads "
                               << json(run.loads).dump() << " reports " << json(run.reports).dump();
        const std::string notice = "页面多次意外停止，已不再自动重新载入。";
        EXPECT_EQ(run.notices, (std::vector<std::string>{notice, notice}));
        EXPECT_EQ(run.buttons, (std::vector<std::string>{"重新载入", "重新载入"}));
        const auto ends = static_cast<std::size_t>(kEnds);
        EXPECT_EQ(run.kills_at_notice, (std::vector<std::size_t>{ends, 2 * ends})) << "it gives up at the limit, each time";
        EXPECT_EQ(run.processes_at_notice, (std::vector<int>{0, 0})) << "no process runs for a window that gave up";
        ASSERT_TRUE(run.back_in.has_value());
        EXPECT_EQ(std::ranges::count(run.killed.begin(), run.killed.begin() + kEnds, *run.back_in), 0)
            << "it came back in a new process";
        ASSERT_GT(run.reports.size(), run.reports_at_back);
        const json& back = run.reports[run.reports_at_back];
        const std::string page = c.way == WayBack::navigation ? run.home : run.base + "/ask.html?w=first";
        EXPECT_EQ(back["href"], page);
        EXPECT_EQ(back["answer"], "w") << "its calls are answered again";
        EXPECT_EQ(back["event"], "for w") << "its events arrive again";
        EXPECT_NE(std::ranges::find(run.loads, "finished " + page), run.loads.end());
    }
}

// ---------------------------------------------------------------- order of answers and events

// The page runs each case: one call, and it notes what reaches it (the answer,
// an event, a script the application runs in it) until two things have come.
constexpr const char* kOrderJs = R"JS(
const bridge = window.__desktopBridge;
const log = [];
window.__orderMark = (what) => log.push(what);
await bridge.listen("test://order", () => log.push("event"));
const results = {};
for (const name of new URLSearchParams(location.search).get("cases").split(",")) {
  log.length = 0;
  await bridge.invoke(name);
  log.push("answer");
  for (let i = 0; log.length < 2 && i < 500; ++i) await new Promise((resolve) => setTimeout(resolve, 10));
  results[name] = [...log];
}
await bridge.invoke("report", results);
)JS";

// An answer made on the main thread settles in the page at once, before what
// the main thread sends afterwards; of an answer and an event, the one made
// first reaches the page first, whichever threads they come from.
TEST(GtkEngine, AnswersAndEventsReachThePageInTheOrderTheyWereMade) {
    struct Case {
        std::string name;
        std::vector<std::string> seen;  // by the page, in order
    };
    const std::vector<Case> cases = {
        {"answer_then_eval", {"answer", "eval"}},
        {"answer_then_emit", {"answer", "event"}},
        {"emit_then_answer", {"event", "answer"}},
        {"worker_emits_then_main_answers", {"event", "answer"}},
        {"worker_emits_and_answers", {"event", "answer"}},
        {"worker_answers_then_main_emits", {"answer", "event"}},
    };
    std::string names;
    for (const auto& c : cases) names += (names.empty() ? "" : ",") + c.name;
    std::optional<json> results;

    Builder builder;
    builder
        .app_scheme([](const AppRequest& req) { return module_page(req, "order", kOrderJs); })
        .on_command([&](const App& app, Invocation& call) {
            const std::string label = call.caller.label;
            auto mark = [app, label] {
                if (auto w = app.get_window(label)) (void)w->eval("window.__orderMark('eval');");
            };
            auto emit = [app, label] { (void)app.emit_to(label, "test://order", "1"); };
            if (call.command == "answer_then_eval") {
                call.responder.resolve_null();
                mark();
            } else if (call.command == "answer_then_emit") {
                call.responder.resolve_null();
                emit();
            } else if (call.command == "emit_then_answer") {
                emit();
                call.responder.resolve_null();
            } else if (call.command == "worker_emits_then_main_answers") {
                // The event waits in the main loop's queue when the answer is made.
                std::thread(emit).join();
                call.responder.resolve_null();
            } else if (call.command == "worker_emits_and_answers") {
                std::thread([emit, responder = std::move(call.responder)]() mutable {
                    emit();
                    responder.resolve_null();
                }).join();
            } else if (call.command == "worker_answers_then_main_emits") {
                // The answer waits in the main loop's queue when the event is emitted.
                std::thread([responder = std::move(call.responder)]() mutable { responder.resolve_null(); }).join();
                emit();
            } else if (call.command == "report") {
                results = json::parse(std::get<std::string>(call.payload), nullptr, false);
                call.responder.resolve_null();
                app.exit(0);
            } else {
                return false;
            }
            return true;
        })
        .setup([&](App& app) -> std::expected<void, std::string> {
            if (auto added = app.add_capability({"test", "", {"order"}, {}, {"core:default"}}); !added)
                return std::unexpected(added.error());
            auto w = app.create_window({.label = "order", .url = "order.html?cases=" + names});
            if (!w) return std::unexpected(w.error());
            return {};
        });
    ASSERT_EQ(run_on_gtk(builder), 0) << "the page did not report in time (99 is the timeout)";
    ASSERT_TRUE(results.has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((*results)[c.name], json(c.seen));
    }
}

}  // namespace
}  // namespace qm::framework
