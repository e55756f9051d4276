// The setup hook and the workspace menu: the menu of each build, the first
// window for each start-up target, the quiet update check, and every item.

#include <gtest/gtest.h>

#include <variant>

#include "framework/menu.h"
#include "home_fixture.h"
#include "live/update_starter.h"
#include "main/setup.h"
#include "main/workspace_menu.h"
#include "records/place_records.h"

namespace qm::main {
namespace {

using testing::Home;
using testing::HomeOptions;
using testing::write_file;

// "id=label" per item, "-" per separator.
std::vector<std::string> entries_of(const framework::Submenu& menu) {
    std::vector<std::string> out;
    for (const auto& entry : menu.entries) {
        if (const auto* item = std::get_if<framework::MenuItem>(&entry)) {
            // A disabled item fails the test here but still goes into the list, so the comparison
            // of ids and labels is reported as well.
            EXPECT_TRUE(item->enabled) << item->id;
            out.push_back(item->id + "=" + item->label);
        } else if (std::holds_alternative<framework::MenuSeparator>(entry)) {
            out.push_back("-");
        } else {
            // An entry of another kind becomes "?", which stands in no expected list, so the
            // comparison fails instead of passing over it.
            out.push_back("?");
        }
    }
    return out;
}

// Records the update checks the application asks for while it lives; only an
// update-capable build has an update task to ask.
struct UpdateChecks {
    // Has to be made after the application is built and before it starts, or the check asked for
    // during start-up goes unrecorded. Without an update task `task` is null, no starter is set
    // and `asked` stays empty.
    explicit UpdateChecks(const framework::App& app) : task(app.try_state<live::UpdateStarter>()) {
        if (!task) return;
        task->set_starter([this](const framework::App&, bool interactive) {
            std::lock_guard lock(m);
            asked.push_back(interactive);
        });
    }
    // The starter holds `this`, so it is cleared before the object goes. The tests declare this
    // object after their Home, so it is destroyed first, while the application still exists.
    ~UpdateChecks() {
        if (task) task->set_starter({});
    }
    live::UpdateStarter* task;
    // Hands out a copy made under the lock, so a caller can compare it while the starter may still
    // add to the list.
    std::vector<bool> seen() {
        std::lock_guard lock(m);
        return asked;
    }
    std::mutex m;
    // One entry per request, in order: false for a quiet check, true for one the user asked for. A
    // start followed by a click on "check-update" gives {false, true}.
    std::vector<bool> asked;
};

// Asks for the menu directly, with no application running, so only the identifier and the update
// flag decide the result.
TEST(WorkspaceMenu, EachBuildHasItsOwnItems) {
    const std::vector<std::string> head = {"connect=连接本机后端", "models=模型配置…", "computers=连接的电脑…", "-"};
    const std::vector<std::string> middle = {"settings=偏好设置…", "welcome=添加或切换服务…", "move-out=搬家：导出并停用这里…",
                                             "move-in=从搬家包导入…"};
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        std::string identifier;
        bool update_capable;
        std::string title;
        std::vector<std::string> entries;
    };
    // The two public cases differ only in "check-update", which needs the update-capable flag. The
    // last identifier is written out by hand and is expected to get the same menu as the
    // development one.
    const Case cases[] = {
        {std::string(public_identifier), true, "工作区",
         join({head, middle, {"-", "versions=版本管理", "check-update=检查更新…", "stable=下载最新版本…"}})},
        {std::string(public_identifier), false, "工作区",
         join({head, middle, {"-", "versions=版本管理", "stable=下载最新版本…"}})},
        {std::string(dev_identifier), false, "开发版",
         join({head, {"desktop=桌面界面（示例数据）", "characters=史莱姆外观"}, middle,
               {"preferences=偏好设置预览（示例数据）", "-", "versions=版本管理", "stable=公开稳定版下载…",
                "releases=管理 GitHub 发布…"}})},
        {"com.pelda.quillmar.beta", false, "开发版",
         join({head, {"desktop=桌面界面（示例数据）", "characters=史莱姆外观"}, middle,
               {"preferences=偏好设置预览（示例数据）", "-", "versions=版本管理", "stable=公开稳定版下载…",
                "releases=管理 GitHub 发布…"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        const auto menu = workspace_menu(c.identifier, c.update_capable);
        EXPECT_EQ(menu.title, c.title);
        EXPECT_EQ(entries_of(menu), c.entries);
    }
}

TEST(WorkspaceMenu, IsAppendedToTheDefaultMenuOfTheRunningApplication) {
    Home home(HomeOptions{std::string(public_identifier), true});
    // A public build refuses to start without its runtime, so it is installed before start().
    home.install_runtime();
    home.start();
    const auto menu = home.app->menu();
    const auto defaults = framework::default_app_menu(home.app->config());
    // One submenu more than the default menu, and the checks below find it in last place. Both
    // sides take their entries from workspace_menu, so this test covers where the menu goes; its
    // contents are spelled out in the test above.
    ASSERT_EQ(menu.submenus.size(), defaults.submenus.size() + 1);
    EXPECT_EQ(menu.submenus.back().title, "工作区");
    EXPECT_EQ(entries_of(menu.submenus.back()), entries_of(workspace_menu(public_identifier, true)));
    EXPECT_TRUE(live::is_update_capable_app(*home.app));
}

// The whole grant, not only its name: which windows it reaches and what it permits.
TEST(SetupHook, GrantsTheShellWindowsTheirCapability) {
    Home home;
    home.start();
    const framework::Capability expected{.identifier = "dev-shell-windows",
                                         .description = "",
                                         .windows = {"welcome", "prefs"},
                                         .remote_urls = {},
                                         .permissions = {"core:default"}};
    // Every capability of that name is collected rather than the first one found, so a second
    // grant under the same name fails the size check.
    std::vector<framework::Capability> granted;
    for (const auto& c : home.app->capabilities())
        if (c.identifier == expected.identifier) granted.push_back(c);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0], expected);
}

// What start-up shows for the saved state, with and without the runtime.
TEST(SetupHook, FirstWindowFollowsTheStartupTarget) {
    const std::string installed_running = R"({"installed": true, "run": true})";
    const std::string held_forever = R"({"installed": true, "run": true, "held": true})";
    struct Case {
        const char* name;
        std::string local_state;  // "" : no local-server.json
        bool home_folder;
        std::string servers;      // "" : no servers.json
        bool runtime;
        std::string label, url, title;
    };
    // Each row sets one saved state against the window it must lead to. A remote current server
    // wins over an installed local one; a loopback address with nothing installed leads to the
    // welcome window; an installed server without a runtime leads to the interface preview.
    const Case cases[] = {
        {"nothing saved", "", false, "", true, "welcome", "app://localhost/shell/index.html", "Quillmar"},
        {"home folder only, runtime", "", true, "", true, "main", "app://localhost/starting.html", "Quillmar"},
        {"installed and running, no runtime", installed_running, false, "", false, "main",
         "app://localhost/index.html?lang=zh-Hans", "Quillmar Dev · 界面预览"},
        {"held without end", held_forever, true, "", true, "welcome", "app://localhost/shell/index.html", "Quillmar"},
        {"remote current", installed_running, true, R"({"current": "https://home.example", "servers": ["https://home.example"]})",
         true, "live", "https://home.example/", "Quillmar"},
        {"loopback current, not installed", "{}", false,
         R"({"current": "http://127.0.0.1:4100", "servers": ["http://127.0.0.1:4100"]})", true, "welcome",
         "app://localhost/shell/index.html", "Quillmar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, so no saved file or window carries over. The files, the
        // runtime and the time limit are all set before start(), which acts on them.
        Home home;
        if (!c.local_state.empty()) write_file(home.state_dir() / "local-server.json", c.local_state);
        if (!c.servers.empty()) write_file(home.state_dir() / "servers.json", c.servers);
        if (c.home_folder) home.make_local_home();
        if (c.runtime) home.install_runtime(R"({"never_healthy": true})");
        // The bring-up of a local target fails quickly here; only the first window matters.
        home.timing.health_wait.limit = std::chrono::milliseconds(200);
        home.start();
        home.driver.pump();
        // Compares the whole list of labels, so a second window opened beside the right one fails
        // too. It also stops the case before a missing window is dereferenced.
        ASSERT_EQ(home.driver.window_labels(), std::vector<std::string>{c.label});
        const auto w = home.driver.window(c.label);
        EXPECT_EQ(w->url, c.url);
        EXPECT_EQ(w->title, c.title);
        if (c.label == "live") {
            // The saved address has no final slash, while the window's URL above ends in one.
            EXPECT_EQ(live::live_address_url(home.app->state<live::LiveAddress>()), "https://home.example");
        }
    }
}

// The local home exists but no runtime is installed. The hook must give its error before it opens
// a window or asks for an update check, although this build is update-capable.
TEST(SetupHook, APublicBuildWithoutItsRuntimeRefusesToStart) {
    Home home(HomeOptions{std::string(public_identifier), true});
    home.make_local_home();
    auto& app = home.build();
    UpdateChecks checks(app);
    // The hook is called directly instead of through start(), so that its error text can be
    // compared.
    const auto result = setup_app(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "正式版缺少随包后端，请重新安装 Quillmar");
    EXPECT_TRUE(home.driver.window_labels().empty());
    EXPECT_TRUE(checks.seen().empty());
}

TEST(SetupHook, QuietUpdateCheckOnlyInTheUpdateCapableBuild) {
    struct Case {
        std::string identifier;
        bool nsis;
        std::vector<bool> expected;
    };
    // {false} means one quiet check and {} none. Both conditions are needed: the public build
    // without NSIS and the development build with it ask for nothing.
    const Case cases[] = {
        {std::string(public_identifier), true, {false}},
        {std::string(public_identifier), false, {}},
        {std::string(dev_identifier), true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier + (c.nsis ? " nsis" : ""));
        Home home(HomeOptions{c.identifier, c.nsis});
        home.install_runtime();
        UpdateChecks checks(home.build());
        // A case that expects a check must have the task, and one that expects none must lack it.
        // For the public build without NSIS `expected` is empty, so `task` has to be null.
        EXPECT_EQ(checks.task != nullptr, !c.expected.empty()) << "an update task only where a check may start";
        home.start();
        EXPECT_EQ(checks.seen(), c.expected);
    }
}

struct MenuAction {
    const char* id;
    std::string label, url, title;
    double width, height;
};

// All the clicks go to one running application, so the windows add up. Their labels differ from
// each other and from the welcome window's, so each one found must come from its own click.
TEST(MenuEvents, EachItemOpensItsWindow) {
    const MenuAction actions[] = {
        {"models", "model-settings", "app://localhost/model-settings.html", "配置模型", 620, 690},
        {"computers", "computers", "app://localhost/computers.html", "连接的电脑", 760, 760},
        {"versions", "versions", "app://localhost/versions.html", "Quillmar · 版本管理", 900, 660},
        {"settings", "prefs", "app://localhost/shell/index.html", "偏好设置", 900, 680},
        {"characters", "characters", "app://localhost/character-lab.html", "Quillmar Dev · 史莱姆外观", 1280, 960},
        {"preferences", "preferences",
         "app://localhost/windows/index.html?window=prefs&scenario=selfhost&lang=zh-Hans&bare=1",
         "Quillmar Dev · 偏好设置预览", 1100, 800},
        {"desktop", "main", "app://localhost/index.html?lang=zh-Hans", "Quillmar Dev · 界面预览", 1440, 960},
    };
    Home home;
    home.start();  // nothing saved: the welcome window
    for (const auto& a : actions) {
        SCOPED_TRACE(a.id);
        home.driver.click_menu(a.id);
        home.driver.pump();
        const auto w = home.driver.window(a.label);
        // Stops here when the click opened nothing, as the lines below dereference the window.
        ASSERT_TRUE(w);
        EXPECT_EQ(w->url, a.url);
        EXPECT_EQ(w->title, a.title);
        EXPECT_EQ(w->width, a.width);
        EXPECT_EQ(w->height, a.height);
    }
}

// The driver sends ids that this build's menu does not hold, so the handler itself has to ignore
// them. "Versions" shows that case matters, since "versions" would open a window.
TEST(MenuEvents, DevelopmentItemsAndUpdateCheckAreIgnoredWhereTheyDoNotBelong) {
    Home home(HomeOptions{std::string(public_identifier), false});
    home.install_runtime();
    UpdateChecks checks(home.build());
    home.start();
    // Taken after the start, so the window opened at start-up counts as already there and only one
    // added by a click makes a difference.
    const auto before = home.driver.window_labels();
    for (const char* id : {"desktop", "characters", "preferences", "check-update", "unknown", "Versions", ""}) {
        home.driver.click_menu(id);
        home.driver.pump();
    }
    EXPECT_EQ(home.driver.window_labels(), before);
    EXPECT_TRUE(checks.seen().empty());
}

TEST(MenuEvents, CheckUpdateAsksInteractivelyInTheUpdateCapableBuild) {
    Home home(HomeOptions{std::string(public_identifier), true});
    home.install_runtime();
    UpdateChecks checks(home.build());
    home.start();
    home.driver.click_menu("check-update");
    // The false comes from start-up and the true from the click, so the click must add exactly one
    // request.
    EXPECT_EQ(checks.seen(), (std::vector<bool>{false, true}));
}

TEST(MenuEvents, ReleasePagesOpenInTheBrowserAndFailuresGoToStandardError) {
    Home home;
    home.start();
    home.driver.click_menu("stable");
    home.driver.click_menu("releases");
    const std::vector<framework::headless::OpenerCall> expected = {
        {framework::headless::OpenerCall::Kind::open, "https://github.com/pelda/Quillmar/releases/latest"},
        {framework::headless::OpenerCall::Kind::open, "https://github.com/pelda/Quillmar/releases"},
    };
    EXPECT_EQ(home.driver.opener_calls(), expected);

    // Set only after the successful calls have been compared, so the failing click cannot add to
    // that list.
    home.driver.set_opener_failure("no browser");
    ::testing::internal::CaptureStderr();
    // Capturing begins just before this click, so nothing printed earlier mixes with the message,
    // which is compared whole, with its line end.
    home.driver.click_menu("stable");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "无法打开发布页: no browser\n");
}

TEST(MenuEvents, VersionsRestoresAMinimisedWindow) {
    Home home;
    home.start();
    home.driver.click_menu("versions");
    home.driver.minimize_window("versions");
    home.driver.pump();
    // Makes sure the window really was minimised; otherwise the checks after the second click
    // could pass with nothing restored.
    ASSERT_TRUE(home.driver.window("versions")->minimized);
    home.driver.click_menu("versions");
    home.driver.pump();
    const auto w = home.driver.window("versions");
    EXPECT_FALSE(w->minimized);
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
}

}  // namespace
}  // namespace qm::main
