// Windows by label, their operations from any thread, and the per-window hooks.

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace qm::framework {
namespace {

using testing::Harness;

TEST(Windows, AreCreatedAndFoundByLabel) {
    Harness h;
    App& app = h.start();
    // Made through the app itself, so that its result can be checked and a second try with the
    // same label compared with it further down.
    auto main = app.create_window({.label = "main", .url = "starting.html", .title = "Quillmar", .width = 1440,
                                   .height = 960, .min_width = 900, .min_height = 600, .init_scripts = {"window.x=1"}});
    ASSERT_TRUE(main.has_value()) << main.error();
    h.window("live", {.url = "http://127.0.0.1:4100/api/auth/handover/abc"});

    // The labels come in order of creation; sorted by name, live would be first.
    EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", "live"}));
    ASSERT_TRUE(app.get_window("main").has_value());
    EXPECT_FALSE(app.get_window("Main").has_value()) << "labels are compared exactly";

    // The driver shows what reached the engine, so these checks cover the way of each option from
    // the call to the window, with the address already resolved.
    auto rec = h.driver.window("main");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->url, "app://localhost/starting.html");
    EXPECT_EQ(rec->title, "Quillmar");
    EXPECT_EQ(rec->width, 1440);
    EXPECT_EQ(rec->min_width, 900);
    EXPECT_EQ(rec->min_height, 600);
    EXPECT_EQ(rec->init_scripts, (std::vector<std::string>{"window.x=1"}));
    EXPECT_EQ(main->url().value(), "app://localhost/starting.html");
    EXPECT_EQ(h.driver.window("live")->url, "http://127.0.0.1:4100/api/auth/handover/abc");

    // A taken label is refused whatever the other options say, and as an error value: unlike a
    // call from the wrong thread, it does not throw.
    auto again = app.create_window({.label = "main", .url = "other.html"});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "a window with label `main` already exists");
    EXPECT_FALSE(app.create_window({.label = "", .url = "x.html"}).has_value());
}

TEST(Windows, UrlsResolveAgainstTheAppOrigin) {
    const std::pair<std::string, std::string> cases[] = {
        {"starting.html", "app://localhost/starting.html"},
        {"/versions.html", "app://localhost/versions.html"},
        {"index.html?lang=zh-Hans", "app://localhost/index.html?lang=zh-Hans"},
        {"shell/index.html", "app://localhost/shell/index.html"},
        {"http://127.0.0.1:4100/", "http://127.0.0.1:4100/"},
        {"about:blank", "about:blank"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(resolve_window_url(in), out) << in;
}

TEST(Windows, CreatingOffTheMainThreadIsAProgrammingFault) {
    Harness h;
    App& app = h.start();
    bool threw = false;
    // A plain bool is enough: the worker writes it before join() returns, and it is read after
    // that.
    std::thread([&] {
        try {
            (void)app.create_window({.label = "x", .url = "x.html"});
        } catch (const std::logic_error&) {
            // Caught inside the worker, because an exception that leaves a thread's function ends
            // the whole process.
            threw = true;
        }
    }).join();
    EXPECT_TRUE(threw);
}

TEST(Windows, OperationsOnTheMainThreadTakeEffectAtOnce) {
    Harness h;
    h.start();
    Window w = h.window("versions", {.title = "Quillmar · 版本管理"});
    // A second window, so that the focus can be seen to go to one and not to the other.
    h.window("other");

    ASSERT_TRUE(w.hide().has_value());
    EXPECT_FALSE(h.driver.window("versions")->visible);
    EXPECT_FALSE(w.is_visible().value());
    ASSERT_TRUE(w.show().has_value());
    ASSERT_TRUE(w.set_focus().has_value());
    EXPECT_TRUE(h.driver.window("versions")->visible);
    EXPECT_TRUE(h.driver.window("versions")->focused);
    EXPECT_FALSE(h.driver.window("other")->focused);

    // This change comes from the driver and not through w, so the handle has to learn of a state
    // it did not set itself.
    h.driver.minimize_window("versions");
    EXPECT_TRUE(w.is_minimized().value());
    ASSERT_TRUE(w.unminimize().has_value());
    EXPECT_FALSE(w.is_minimized().value());

    ASSERT_TRUE(w.set_title("Quillmar · 没有连上后端：x").has_value());
    // Both sides are compared: what the handle answers and what the engine shows could differ if
    // one of them missed the change.
    EXPECT_EQ(w.title().value(), "Quillmar · 没有连上后端：x");
    EXPECT_EQ(h.driver.window("versions")->title, "Quillmar · 没有连上后端：x");

    ASSERT_TRUE(w.set_size(700, 500).has_value());
    EXPECT_EQ(w.inner_size().value(), (std::pair<double, double>{700, 500}));

    ASSERT_TRUE(w.eval("window.a = 1").has_value());
    EXPECT_EQ(h.driver.window("versions")->evaluated, (std::vector<std::string>{"window.a = 1"}));

    // Nothing is listed while the window is open, although it has been given a script by now.
    EXPECT_TRUE(h.driver.take_closed_window_scripts().empty());
    ASSERT_TRUE(w.close().has_value());
    EXPECT_FALSE(w.exists());
    EXPECT_FALSE(h.driver.window("versions").has_value());
    // What the closed window was given stays readable, once.
    const auto closed = h.driver.take_closed_window_scripts();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].label, "versions");
    EXPECT_EQ(closed[0].evaluated, (std::vector<std::string>{"window.a = 1"}));
    EXPECT_TRUE(h.driver.take_closed_window_scripts().empty());
    // The handle outlives its window. From then on an operation gives an error that names the
    // label, and a getter gives an error too instead of the last known address.
    EXPECT_EQ(w.show().error(), "window versions not found");
    EXPECT_FALSE(w.url().has_value());
}

TEST(Windows, OperationsFromAWorkerArePostedAndGettersNeverWait) {
    Harness h;
    h.start();
    Window w = h.window("main");
    // Starts out as a success holding an empty string, so it is the comparison with the address
    // below that shows the getter answered.
    std::expected<std::string, std::string> url_seen;
    std::thread([&] {
        // The main thread is blocked in join() meanwhile. A getter that waited for it would never
        // return, and the test would hang here.
        url_seen = w.url();
        EXPECT_TRUE(w.set_title("new title").has_value());
        EXPECT_TRUE(w.hide().has_value());
        EXPECT_TRUE(w.navigate("versions.html").has_value());
        EXPECT_EQ(w.title().value(), "new title") << "the copy changes at once";
    }).join();
    EXPECT_EQ(url_seen.value(), "app://localhost/main.html");
    // Looked at after the worker has ended and before the first pump, so the hide is surely posted
    // and surely not yet run. The title getter has already given the new value by then.
    EXPECT_TRUE(h.driver.window("main")->visible) << "nothing ran before the main thread got to it";
    h.driver.pump();
    EXPECT_FALSE(h.driver.window("main")->visible);
    EXPECT_EQ(h.driver.window("main")->title, "new title");
    EXPECT_EQ(w.url().value(), "app://localhost/versions.html");
}

// The headless engine only counts hints, in the order they were given from
// any thread (the start of one given on the main thread at once); a window
// made during one is the same as without it.
TEST(Windows, AWindowHintIsRecordedAndChangesNothingElse) {
    using headless::WindowHints;
    Harness h;
    App& app = h.start();
    // An optional lets the hint be made on the worker, outlive it, and be destroyed at a chosen
    // moment later on.
    std::optional<WindowHint> from_worker;
    std::thread([&] { from_worker.emplace(app.expect_window()); }).join();
    // The first number counts the hints started, the second those ended.
    EXPECT_EQ(h.driver.window_hints(), (WindowHints{0, 0})) << "the engine hears of it on the main thread";
    h.driver.pump();
    EXPECT_EQ(h.driver.window_hints(), (WindowHints{1, 0}));

    Window w = h.window("live", {.url = "http://127.0.0.1:4100/", .title = "Quillmar", .init_scripts = {"window.y=2"}});
    auto rec = h.driver.window("live");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->url, "http://127.0.0.1:4100/");
    EXPECT_EQ(rec->title, "Quillmar");
    EXPECT_EQ(rec->init_scripts, (std::vector<std::string>{"window.y=2"}));
    EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"live"}));

    // Moving the handle moves the hint; it ends once, whichever way it ends.
    WindowHint moved = std::move(*from_worker);
    // Destroys the handle that was moved from. It no longer owns the hint, so the pump that
    // follows must find no end to deliver, and the count stays at one started and none ended.
    from_worker.reset();
    h.driver.pump();
    EXPECT_EQ(h.driver.window_hints(), (WindowHints{1, 0}));
    moved.end();
    moved.end();
    h.driver.pump();
    EXPECT_EQ(h.driver.window_hints(), (WindowHints{1, 1}));

    {
        WindowHint a = app.expect_window();
        EXPECT_EQ(h.driver.window_hints(), (WindowHints{2, 1})) << "on the main thread it is heard at once";
        WindowHint b = app.expect_window();
        // Assigning over a live hint has to end it first, or its end would be lost. Afterwards a
        // owns the hint b had, and b owns none.
        a = std::move(b);  // a's own hint ends here
        EXPECT_EQ(h.driver.window_hints(), (WindowHints{3, 1})) << "its end waits its turn";
        h.driver.pump();
        EXPECT_EQ(h.driver.window_hints(), (WindowHints{3, 2}));
    }
    // The block has ended by now: b held nothing and added nothing, while a posted the end of the
    // hint it took over. With the one ended before the block and the one ended by the assignment,
    // that makes three ends for three starts.
    h.driver.pump();
    EXPECT_EQ(h.driver.window_hints(), (WindowHints{3, 3}));
    // The window was made during the first hint, and the end of that hint and of the two later
    // ones leaves it open.
    EXPECT_TRUE(w.exists());
}

// Once the loop has ended, the end of a hint goes nowhere (the engine and
// what it prepared are going too).
TEST(Windows, AWindowHintEndingAfterTheExitIsNotDelivered) {
    Harness h;
    App& app = h.start();
    std::optional<WindowHint> hint(app.expect_window());
    h.driver.pump();
    app.exit(0);
    h.driver.pump();
    ASSERT_TRUE(h.driver.exited());
    // The hint has to be alive until the loop is known to have ended, which is why exited() is
    // asserted first. Its end is then dropped and not kept for the next pump: the count stays at
    // one started and none ended.
    hint.reset();
    h.driver.pump();
    EXPECT_EQ(h.driver.window_hints(), (headless::WindowHints{1, 0}));
}

TEST(Windows, TheNavigationGuardDecidesEveryNavigation) {
    Harness h;
    h.start();
    std::vector<std::string> asked;
    Window w = h.window("main", {.on_navigation = [&](const qm::net::Url& url) {
                                     asked.push_back(url.href());
                                     if (url.host == "throws.example") throw std::runtime_error("guard broke");
                                     return url.scheme == "app" || url.href() == "about:blank";
                                 }});
    struct Case {
        std::string url;
        bool allowed;
        bool guard_asked;
    };
    const Case cases[] = {
        {"app://localhost/versions.html", true, true},
        {"https://example.com/", false, true},
        {"about:blank", true, true},
        {"http://[oops/", false, false},  // does not parse: refused without asking
        {"app://throws.example/x.html", false, true},  // a guard that throws refuses
    };
    for (const auto& c : cases) {
        // The list grows over all the cases, so each one compares its length before and after
        // instead of expecting a fixed number.
        const auto before = asked.size();
        EXPECT_EQ(h.driver.navigate("main", c.url), c.allowed) << c.url;
        EXPECT_EQ(asked.size() > before, c.guard_asked) << c.url;
    }
    // about:blank is the third case; the two after it are refused, and a refused navigation leaves
    // the address as it was.
    EXPECT_EQ(w.url().value(), "about:blank") << "the last allowed navigation";

    // navigate() goes through the guard as well.
    ASSERT_TRUE(w.navigate("https://example.com/").has_value());
    // navigate() succeeded although the guard refused: its result tells that the request was
    // taken, not that the window went there. The refusal shows in the unchanged address.
    EXPECT_EQ(w.url().value(), "about:blank");
}

TEST(Windows, WithoutAGuardEveryParsableNavigationProceeds) {
    Harness h;
    h.start();
    h.window("consent");
    EXPECT_TRUE(h.driver.navigate("consent", "http://127.0.0.1:4100/autorizar?req=x"));
    EXPECT_TRUE(h.driver.navigate("consent", "http://app.localhost/x.html")) << "the headless engine loads nothing";
}

TEST(Windows, NewWindowRequestsAreReportedAndNothingOpens) {
    Harness h;
    h.start();
    std::vector<NewWindowRequest> seen;
    h.window("main", {.on_new_window = [&](const NewWindowRequest& r) { seen.push_back(r); }});
    h.driver.request_new_window("main", "https://example.com/");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].url, "https://example.com/");
    EXPECT_EQ(seen[0].opener_label, "main");
    // The address the opener was showing when it asked, here the one the harness gave a window
    // named main.
    EXPECT_EQ(seen[0].opener_url, "app://localhost/main.html");
    EXPECT_EQ(h.driver.window_labels(), (std::vector<std::string>{"main"}));
}

TEST(Windows, OneMadeNotClosableOutlastsTheUsersCloseButNotTheProgram) {
    Harness h;
    App& app = h.start();
    h.window("main");
    auto progress = h.window("progress", {.closable = false});
    EXPECT_FALSE(h.driver.window("progress")->closable);

    // The two ways a user has to close a window, tried one after the other on the same one; it
    // must survive both.
    h.driver.close_window("progress");
    h.driver.click_menu("close_window", "progress");
    EXPECT_TRUE(h.driver.window("progress").has_value()) << "neither the close button nor the menu item closes it";

    h.driver.close_window("main");
    EXPECT_FALSE(h.driver.window("main").has_value()) << "other windows still close";
    // closable binds the user and not the program: close() on the handle removes the same window
    // that withstood both tries above.
    ASSERT_TRUE(progress.close().has_value());
    EXPECT_FALSE(h.driver.window("progress").has_value());
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{});
}

TEST(Windows, DownloadsAskTheHandler) {
    Harness h;
    h.start();
    std::vector<std::string> finished;
    h.window("live", {.url = "http://127.0.0.1:4100/",
                      .on_download = [](const Window& w, const DownloadRequested& d) {
                          // All three conditions have to hold. The folder is compared exactly and
                          // not as a prefix: for /home/u/Downloads/sub/a.zip the parent is
                          // /home/u/Downloads/sub, so that download is refused.
                          return w.label() == "live" && d.url.path.starts_with("/api/computers/downloads/") &&
                                 d.destination.parent_path() == "/home/u/Downloads";
                      },
                      .on_download_finished = [&](const Window&, const DownloadFinished& d) {
                          finished.push_back(d.url.path + (d.success ? " ok" : " failed"));
                      }});
    // Has no download handler, and its download is allowed although neither its path nor its label
    // would pass the one of live.
    h.window("other");
    struct Case {
        std::string label, url, destination;
        bool allowed;
    };
    const Case cases[] = {
        {"live", "http://127.0.0.1:4100/api/computers/downloads/abc", "/home/u/Downloads/a.zip", true},
        {"live", "http://127.0.0.1:4100/api/other", "/home/u/Downloads/a.zip", false},
        {"live", "http://127.0.0.1:4100/api/computers/downloads/abc", "/home/u/Downloads/sub/a.zip", false},
        {"live", "not a url", "/home/u/Downloads/a.zip", false},
        {"other", "https://example.com/file.bin", "/home/u/Downloads/file.bin", true},  // no handler
    };
    for (const auto& c : cases)
        EXPECT_EQ(h.driver.request_download(c.label, c.url, c.destination), c.allowed) << c.label << " " << c.url;
    h.driver.finish_download("live", "http://127.0.0.1:4100/api/computers/downloads/abc", "/home/u/Downloads/a.zip", true);
    // One entry for the one download reported as finished: the requests above, allowed or refused,
    // do not call this hook themselves.
    EXPECT_EQ(finished, (std::vector<std::string>{"/api/computers/downloads/abc ok"}));
}

TEST(Windows, ThePageLoadHookSeesStartAndFinishWithTheUrl) {
    Harness h;
    h.start();
    std::vector<std::string> loads;
    h.window("live", {.url = "http://127.0.0.1:4100/",
                      .on_page_load = [&](const Window& w, PageLoadKind kind, const std::string& url) {
                          loads.push_back(w.label() + (kind == PageLoadKind::started ? " started " : " finished ") + url);
                          // Runs a script through the handle the hook is given, while the hook is
                          // still running. Doing so at the finish alone is why the window ends up
                          // with one script and not two.
                          if (kind == PageLoadKind::finished) (void)w.eval("window.__loaded = true");
                      }});
    h.driver.start_load("live");
    h.driver.finish_load("live");
    // Exactly two entries, so making the window reported no load of its own; both carry the
    // address it was made with.
    EXPECT_EQ(loads, (std::vector<std::string>{"live started http://127.0.0.1:4100/", "live finished http://127.0.0.1:4100/"}));
    EXPECT_EQ(h.driver.window("live")->evaluated, (std::vector<std::string>{"window.__loaded = true"}));
}

}  // namespace
}  // namespace qm::framework
