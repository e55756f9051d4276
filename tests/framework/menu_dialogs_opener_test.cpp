// The application menu and its listener, blocking dialogs, the opener and the app origin.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace qm::framework {
namespace {

using testing::Harness;
using namespace std::chrono_literals;

TEST(Menu, DefaultMenuIsTheStartingPointAndItemsReachTheListener) {
    Harness h;
    std::vector<MenuEvent> seen;
    // The listener is set on the builder before the start, and it runs on the main thread even
    // though it isn't told which thread raised the event.
    h.builder.on_menu_event([&](const App& app, const MenuEvent& e) {
        EXPECT_TRUE(app.is_main_thread());
        seen.push_back(e);
    });
    App& app = h.start();
    // This is a copy. Changing it has no effect on the application until set_menu() puts the whole
    // menu back.
    Menu menu = app.menu();
    ASSERT_FALSE(menu.submenus.empty());
    EXPECT_EQ(menu.submenus.front().title, "File");
    EXPECT_EQ(menu.submenus.back().title, "Help");

    menu.submenus.push_back({"开发版",
                             {MenuItem{"connect", "连接本机后端"}, MenuSeparator{},
                              Submenu{"More", {MenuItem{"versions", "版本管理"}}}}});
    app.set_menu(menu);
    // The lookup goes down into nested submenus: "versions" sits inside "More", which is itself
    // inside the added submenu.
    ASSERT_NE(find_menu_item(app.menu(), "versions"), nullptr);
    EXPECT_EQ(find_menu_item(app.menu(), "versions")->label, "版本管理");

    h.window("main");
    h.driver.click_menu("connect", "main");
    h.driver.click_menu("versions");
    h.driver.click_menu("not-in-the-menu");
    // Three clicks give two events, since an id that the menu doesn't hold is ignored. The size is
    // asserted first because the lines below index into the vector.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, "connect");
    EXPECT_EQ(seen[0].window, "main");
    EXPECT_EQ(seen[1].id, "versions");

    // Predefined items act by themselves and never reach the listener.
    h.driver.click_menu("close_window", "main");
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_FALSE(h.driver.window("main").has_value());
}

TEST(Menu, PredefinedQuitEndsTheApplication) {
    Harness h;
    h.start();
    h.window("main");
    // Quit needs no window to be closed first: "main" is still open when the application ends, and
    // the exit event is reported once.
    h.driver.click_menu("quit");
    EXPECT_TRUE(h.driver.exited());
    EXPECT_EQ(h.count(RunEventKind::exit), 1);
}

TEST(Dialogs, AreAnsweredForATaskThatWaitsOnThem) {
    Harness h;
    h.builder.dialogs();
    App& app = h.start();
    h.window("versions");

    // confirm() blocks the thread that calls it until there is an answer, so it runs in a task.
    // The test thread stays free to pump, which the dialog needs in order to open.
    auto confirm = app.runtime().spawn_blocking([app] {
        return app.dialogs().confirm({.title = "恢复这份家的备份", .message = "m", .ok_label = "确认恢复",
                                      .cancel_label = "取消", .parent = "versions"});
    });
    ASSERT_TRUE(h.driver.pump_until([&] { return h.driver.open_dialog_count() == 1; }));
    EXPECT_FALSE(confirm.is_finished()) << "the task waits for the person";
    h.driver.answer_dialog({.confirmed = true});
    // The first value() unwraps the join, which fails if the task isn't done within the limit; the
    // second unwraps the task's own result.
    EXPECT_EQ(confirm.join_for(10s).value().value(), true);

    auto shown = h.driver.dialogs_shown();
    ASSERT_EQ(shown.size(), 1u);
    const auto& c = std::get<ConfirmDialog>(shown[0]);
    EXPECT_EQ(c.ok_label, "确认恢复");
    EXPECT_EQ(c.cancel_label, "取消");
    EXPECT_EQ(c.parent, "versions");
}

TEST(Dialogs, ScriptedAnswersAreTakenInOrder) {
    Harness h;
    h.builder.dialogs();
    App& app = h.start();
    // Answers given before a dialog opens wait in a queue, and each dialog takes the one at the
    // front. The three here serve save_file, open_file and pick_folder, so their order must match
    // the order of the calls in the task.
    h.driver.answer_dialog({.path = "/tmp/quillmar-home-1.tar.gz"});
    h.driver.answer_dialog({});  // cancelled
    h.driver.answer_dialog({.path = "/home/u/backups"});

    auto task = app.runtime().spawn_blocking([app] {
        const Dialogs& d = app.dialogs();
        auto saved = d.save_file({.title = "搬家", .filters = {{"Quillmar 搬家包", {"gz"}}}, .file_name = "quillmar-home-1.tar.gz"});
        auto opened = d.open_file({.title = "导入", .filters = {{"Quillmar 搬家包", {"gz"}}}});
        auto folder = d.pick_folder({.title = "备份位置"});
        d.message({.title = "搬家", .message = "done"});  // waits: no answer queued yet
        return std::tuple{saved, opened, folder};
    });
    // The first three dialogs find their answers queued and don't wait. The one that stays open is
    // therefore the message, and the next answer goes straight to it.
    ASSERT_TRUE(h.driver.pump_until([&] { return h.driver.open_dialog_count() == 1; }));
    h.driver.answer_dialog({.confirmed = true});
    auto r = task.join_for(10s);
    ASSERT_TRUE(r && r->has_value());
    auto [saved, opened, folder] = **r;
    EXPECT_EQ(saved, std::filesystem::path("/tmp/quillmar-home-1.tar.gz"));
    // The empty answer had no path, which the caller sees as an empty optional, not as an error.
    EXPECT_FALSE(opened.has_value());
    EXPECT_EQ(folder, std::filesystem::path("/home/u/backups"));
    EXPECT_EQ(h.driver.dialogs_shown().size(), 4u);
    EXPECT_EQ(std::get<SaveFileDialog>(h.driver.dialogs_shown()[0]).filters[0].extensions,
              (std::vector<std::string>{"gz"}));
}

TEST(Dialogs, OnTheMainThreadAreAProgrammingFault) {
    Harness h;
    h.builder.dialogs();
    App& app = h.start();
    // Waiting here would block the very thread that has to show the dialog and take its answer, so
    // the call throws instead of hanging.
    EXPECT_THROW(app.dialogs().message({.title = "t", .message = "m"}), std::logic_error);
}

TEST(Dialogs, OpenAtExitAreAnsweredAsCancelled) {
    Harness h;
    h.builder.dialogs();
    App& app = h.start();
    h.window("main");
    std::promise<bool> answer;
    std::thread worker([app, &answer] { answer.set_value(app.dialogs().confirm({.title = "t", .ok_label = "ok"})); });
    // The dialog must be open before the window is closed; otherwise the application could end
    // before the worker asks, and the test would cover a different case.
    ASSERT_TRUE(h.driver.pump_until([&] { return h.driver.open_dialog_count() == 1; }));
    h.driver.close_window("main");  // the last window: the application ends
    auto f = answer.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // A cancelled confirm returns false, so work that waits for a yes doesn't go ahead because the
    // application is closing.
    EXPECT_FALSE(f.get());
    worker.join();
}

// A test waiting on work that a dialog nobody answers holds up fails in its
// own bound: the wait that ran out dismissed the dialog, so the work ends.
// A wait that ends in time leaves its dialog open.
TEST(Dialogs, AWaitThatRunsOutDismissesTheDialogsLeftOpen) {
    Harness h;
    h.builder.dialogs();
    App& app = h.start();
    std::promise<bool> answer;
    auto f = answer.get_future();
    std::thread worker([app, &answer] { answer.set_value(app.dialogs().confirm({.title = "t", .ok_label = "ok"})); });
    ASSERT_TRUE(h.driver.pump_until([&] { return h.driver.open_dialog_count() == 1; }));
    // The wait above ended because its condition was met, so it dismissed nothing and the dialog
    // is still open.
    EXPECT_EQ(h.driver.dialogs_dismissed(), 0u);
    // The condition can't come true, as the worker is held in confirm() and only then sets the
    // promise. A wait of 0s just polls the future. After 50ms pump_until() gives up, returns false
    // and dismisses the open dialog.
    EXPECT_FALSE(h.driver.pump_until([&] { return f.wait_for(0s) == std::future_status::ready; }, 50ms));
    EXPECT_EQ(h.driver.open_dialog_count(), 0u);
    EXPECT_EQ(h.driver.dialogs_dismissed(), 1u);
    // Dismissing the dialog only releases the worker, which still has to wake and set its promise,
    // so this waits with a limit of its own before get().
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get()) << "dismissed, not confirmed";
    worker.join();
}

TEST(Opener, RecordsWhatWouldBeOpenedAndRefusesWhatIsNotAUrlOrAbsolutePath) {
    Harness h;
    App& app = h.start();
    // The headless driver opens nothing; it writes down each accepted request for the comparison
    // below.
    EXPECT_TRUE(app.open_url("https://example.com/releases/latest").has_value());
    EXPECT_TRUE(app.open_path("/home/u/.local/share/x").has_value());
    EXPECT_TRUE(app.reveal_item("/home/u/backups/quillmar-1.tar.gz").has_value());
    EXPECT_FALSE(app.open_url("--help").has_value());
    EXPECT_FALSE(app.open_path("relative/x").has_value());
    EXPECT_FALSE(app.reveal_item("relative").has_value());
    using K = headless::OpenerCall::Kind;
    // Only the three accepted requests are listed, in call order. URLs and paths share the kind
    // `open`, while revealing an item has its own. The refused ones never got as far as the
    // driver's record.
    EXPECT_EQ(h.driver.opener_calls(), (std::vector<headless::OpenerCall>{
                                           {K::open, "https://example.com/releases/latest"},
                                           {K::open, "/home/u/.local/share/x"},
                                           {K::reveal, "/home/u/backups/quillmar-1.tar.gz"}}));
    // From here on the driver reports a failure, and its text reaches the caller unchanged as the
    // error.
    h.driver.set_opener_failure("no handler");
    EXPECT_EQ(app.open_url("https://example.com/").error(), "no handler");
}

TEST(AppOrigin, RequestsGoToTheApplicationsHandler) {
    Harness h;
    std::vector<AppRequest> seen;
    h.builder.app_scheme([&](const AppRequest& r) {
        // The request is stored before the handler may throw, so a failing one is recorded too.
        seen.push_back(r);
        if (r.url == "app://localhost/boom") throw std::runtime_error("broken");
        return AppResponse{200, {{"Content-Type", "text/html"}, {"Content-Security-Policy", "script-src 'self'"}},
                           {'<', 'p', '>'}};
    });
    h.start();
    auto ok = h.driver.fetch_app("app://localhost/starting.html");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headers[1].second, "script-src 'self'");
    EXPECT_EQ(ok.body.size(), 3u);
    ASSERT_EQ(seen.size(), 1u);
    // The test passed only a URL; the origin of the asking window is filled in on the way to the
    // handler.
    EXPECT_EQ(seen[0].window_origin, "app://localhost");
    // An exception from the handler becomes a 500 response and doesn't escape into the caller.
    EXPECT_EQ(h.driver.fetch_app("app://localhost/boom").status, 500);

    Harness none;
    // With no handler set on the builder, a request is answered with 404.
    none.start();
    EXPECT_EQ(none.driver.fetch_app("app://localhost/x").status, 404);
}

TEST(AppOrigin, UrlTests) {
    struct Case {
        const char* url;
        bool scheme_form, http_form;
    };
    const Case cases[] = {
        {"app://localhost/x.html", true, false},
        {"app://localhost:8080/x", true, false},
        {"app://other/x", false, false},
        {"http://app.localhost/x.html", false, true},
        {"http://app.localhost:99/", false, true},
        {"https://app.localhost/", false, false},
        {"http://127.0.0.1:4100/", false, false},
    };
    for (const auto& c : cases) {
        auto url = qm::net::Url::parse(c.url);
        ASSERT_TRUE(url.has_value()) << c.url;
        EXPECT_EQ(is_app_scheme_url(*url), c.scheme_form) << c.url;
        EXPECT_EQ(is_app_http_alias_url(*url), c.http_form) << c.url;
    }
    // app_url() takes a path without a leading slash and adds the origin and the slash itself.
    EXPECT_EQ(app_url("shell/index.html"), "app://localhost/shell/index.html");
}

}  // namespace
}  // namespace qm::framework
