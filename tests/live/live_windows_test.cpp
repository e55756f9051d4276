// The live and consent windows, the desktop bridge script and the page-load
// hook.

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "live/app_windows.h"
#include "live/live_address.h"
#include "platform/process.h"
#include "live/live_windows.h"
#include "shell/shell_app.h"

namespace qm::live {
namespace {

namespace fs = std::filesystem;
using framework::App;
using shell::testing::answered;
using shell::testing::refused;
using shell::testing::ShellApp;

constexpr std::uint16_t kLivePort = 4100;
constexpr const char* handover = "http://127.0.0.1:4100/api/auth/handover/abcdefghijklmnopqrstuvwxyz0123456789";

net::Url url(std::string_view text) {
    auto parsed = net::Url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(net::Url{});
}

const std::string pinned_bridge_script =
    "((platform, desktopOpenCode) => {\n"
    "// Appearance metadata for the native main window; no runner or account-management capabilities.\r\n"
    "window.__tandrelDesktop = window.__quillmarDesktop = Object.freeze({\r\n"
    "  platform,\r\n"
    "  personalCodexHandoff: platform === \"mac\",\r\n"
    "  renderer: \"gpu\",\r\n"
    "  desktopSetupModelSettings: true,\r\n"
    "  desktopHomeModelSettings: true,\r\n"
    "  personalOpenCodeHandoff: platform === \"mac\",\r\n"
    "  personalOpenCodeDesktopHandoff: desktopOpenCode,\r\n"
    "});\r\n"
    "\n})(\"windows\", false);";

// The program of that name on PATH.
std::optional<fs::path> on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Runs a script in node and gives what it printed.
std::string run_in_node(const std::string& script) {
    const auto node = on_path("node");
    if (!node) {
        ADD_FAILURE() << "node is not installed (scripts/setup installs it)";
        return {};
    }
    platform::Command command(*node);
    command.arg("-").stdin_to(platform::Stdio::pipe()).stdout_to(platform::Stdio::pipe());
    auto child = platform::spawn(command);
    EXPECT_TRUE(child.has_value()) << child.error();
    if (!child) return {};
    {
        auto in = child->take_stdin();
        EXPECT_EQ(::write(in.get(), script.data(), script.size()), static_cast<ssize_t>(script.size()));
    }
    auto out = child->take_stdout();
    std::string printed;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
    EXPECT_TRUE(child->wait().value().success());
    return printed;
}

TEST(DesktopBridge, ScriptTextIsExactlyTheShippedOne) {
    EXPECT_EQ(desktop_bridge_script(), pinned_bridge_script);
}

TEST(DesktopBridge, RunsToOneFrozenObjectUnderBothNames) {
    const std::string probe = "const window = {};\n" + desktop_bridge_script() +
                              "\nconst d = window.__quillmarDesktop;\n"
                              "console.log(JSON.stringify({same: d === window.__tandrelDesktop, "
                              "frozen: Object.isFrozen(d), members: Object.keys(d), value: d}));\n";
    const auto printed = nlohmann::json::parse(run_in_node(probe), nullptr, false);
    const auto expected = nlohmann::json::parse(R"({
        "same": true, "frozen": true,
        "members": ["platform", "personalCodexHandoff", "renderer", "desktopSetupModelSettings",
                    "desktopHomeModelSettings", "personalOpenCodeHandoff", "personalOpenCodeDesktopHandoff"],
        "value": {"platform": "windows", "personalCodexHandoff": false, "renderer": "gpu",
                  "desktopSetupModelSettings": true, "desktopHomeModelSettings": true,
                  "personalOpenCodeHandoff": false, "personalOpenCodeDesktopHandoff": false}})");
    EXPECT_EQ(printed, expected);
}

TEST(NativeUpdateCheck, ScriptTextForTheLocalOrigin) {
    EXPECT_EQ(native_update_check_script("http://127.0.0.1:4100"),
              "if (window.location.origin === \"http://127.0.0.1:4100\") {\n"
              "                window.__quillmarNativeUpdateCheck = true;\n"
              "                window.dispatchEvent(new Event('quillmar:native-update-check-availability'));\n"
              "            }");
    EXPECT_EQ(native_update_check_script("a\"b\\c\n"),
              "if (window.location.origin === \"a\\\"b\\\\c\\n\") {\n"
              "                window.__quillmarNativeUpdateCheck = true;\n"
              "                window.dispatchEvent(new Event('quillmar:native-update-check-availability'));\n"
              "            }");
}

struct LiveWindow : ::testing::Test {
    ShellApp shell;
    void SetUp() override {
        shell.start();
        ASSERT_TRUE(build_app_window(*shell.app, "main", "starting.html", "Quillmar", 1440, 960));
    }
    const LiveAddress& live() { return shell.app->state<LiveAddress>(); }
    void open(std::string_view target) {
        open_main_window(*shell.app, url(target));
        shell.driver.pump();
    }
};

TEST_F(LiveWindow, FirstRequestCreatesTheLiveWindowAndClosesTheStartingWindow) {
    live_address_set_local(live(), kLivePort);
    open(handover);
    auto w = shell.driver.window("live");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->url, handover);
    EXPECT_EQ(w->title, "Quillmar");
    EXPECT_EQ(w->width, 1440);
    EXPECT_EQ(w->height, 960);
    EXPECT_EQ(w->min_width, 900);
    EXPECT_EQ(w->min_height, 600);
    EXPECT_TRUE(w->centered);
    EXPECT_EQ(w->init_scripts, std::vector<std::string>{pinned_bridge_script});
    EXPECT_FALSE(shell.driver.window("main").has_value());
}

TEST_F(LiveWindow, LaterRequestsOnlyNavigateShowAndFocusIt) {
    live_address_set_local(live(), kLivePort);
    open(handover);
    ASSERT_TRUE(build_app_window(*shell.app, "main", "starting.html", "Quillmar", 1440, 960));
    ASSERT_TRUE(shell.app->get_window("live")->hide());
    shell.driver.pump();

    open("http://127.0.0.1:4100/org/home/home?x=1#y");
    auto w = shell.driver.window("live");
    EXPECT_EQ(w->url, "http://127.0.0.1:4100/org/home/home?x=1#y");
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    EXPECT_EQ(w->init_scripts.size(), 1u);
    EXPECT_TRUE(shell.driver.window("main").has_value()) << "closed only when the live window is created";
}

TEST_F(LiveWindow, RequestsForAnotherHomeThanLiveAddressAreDropped) {
    struct Case {
        const char* live_url;
        std::uint16_t live_port;
        const char* target;
    };
    const Case cases[] = {
        {"", 0, handover},
        {"https://b.example", 0, handover},
        {"http://127.0.0.1:4100", kLivePort, "http://127.0.0.1:4101/"},
        {"http://127.0.0.1:4100", kLivePort, "http://localhost:4100/"},
        {"http://127.0.0.1:4100", kLivePort, "http://user@127.0.0.1:4100/"},
        {"https://a.example", 0, "https://b.example/"},
        {"https://a.example", 0, "http://a.example/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        live_address_set(live(), c.live_url, c.live_port);
        open(c.target);
        EXPECT_FALSE(shell.driver.window("live").has_value());
        EXPECT_TRUE(shell.driver.window("main").has_value());
    }
    live_address_set(live(), "https://a.example", 0);
    open("https://A.example:443/org/x/home");
    EXPECT_EQ(shell.driver.window("live")->url, "https://a.example/org/x/home");
}

TEST_F(LiveWindow, CarriesTheLiveGuardsAndRefusesNewWindows) {
    live_address_set_local(live(), kLivePort);
    open(handover);
    EXPECT_TRUE(shell.driver.navigate("live", "http://127.0.0.1:4100/org/home/home"));
    EXPECT_FALSE(shell.driver.navigate("live", "https://example.com/docs"));
    EXPECT_FALSE(shell.driver.navigate("live", "about:blank"));
    shell.driver.request_new_window("live", "http://127.0.0.1:4100/other");
    shell.driver.pump();
    EXPECT_EQ(shell.driver.opener_calls(),
              (std::vector<framework::headless::OpenerCall>{{framework::headless::OpenerCall::Kind::open,
                                                             "https://example.com/docs"}}));
    EXPECT_EQ(shell.driver.window_labels(), (std::vector<std::string>{"welcome", "live"}));

    const fs::path downloads = shell.root / "home" / "Downloads";
    fs::create_directories(downloads);
    const std::string package = "http://127.0.0.1:4100/api/computers/downloads/0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(shell.driver.request_download("live", package, downloads / "connector.zip"));
    EXPECT_FALSE(shell.driver.request_download("live", "http://127.0.0.1:4100/notes.txt", downloads / "notes.txt"));
}

// A running process kept in Backend as if it were the backend child on `port`.
void keep_child_as_backend(backend::Backend& backend) {
    platform::Command command("/bin/sleep");
    command.arg("30").stdin_to(platform::Stdio::null());
    auto child = platform::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    const auto pid = static_cast<std::uint32_t>(child->id());
    backend::LaunchTicket record{std::nullopt, platform::Clock::Monotonic{}, pid, kLivePort};
    ASSERT_TRUE(backend::backend_store_child(backend, std::move(*child), record));
}

TEST(BackendOriginPageHook, AnnouncesTheUpdateCheckOnlyOnTheLocalHomeOfAnUpdateCapableBuild) {
    struct Case {
        const char* name;
        std::string identifier = "com.pelda.quillmar";
        bool nsis = true;
        bool child = true;
        std::string live_url = "http://127.0.0.1:4100";
        std::uint16_t live_port = kLivePort;
        std::string page = "http://127.0.0.1:4100/org/home/settings/about";
        bool load_finished = true;
        bool announced = false;
    };
    const Case cases[] = {
        {.name = "public build, local home", .announced = true},
        {.name = "any page of the local home", .page = "http://127.0.0.1:4100/onboarding?x#y", .announced = true},
        {.name = "load started", .load_finished = false},
        {.name = "development identifier", .identifier = "com.pelda.quillmar.dev"},
        {.name = "installer type not known", .nsis = false},
        {.name = "no backend child", .child = false},
        {.name = "remote home", .live_url = "https://home.example", .live_port = 0, .page = "https://home.example/org"},
        {.name = "loopback home not ours", .live_url = "http://127.0.0.1:4101", .live_port = 0,
         .page = "http://127.0.0.1:4101/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellApp shell;
        shell.start(c.identifier, c.nsis);
        if (c.child) keep_child_as_backend(shell.app->state<backend::Backend>());
        live_address_set(shell.app->state<LiveAddress>(), c.live_url, c.live_port);
        open_main_window(*shell.app, url(c.page));
        shell.driver.pump();
        ASSERT_TRUE(shell.driver.window("live").has_value());
        c.load_finished ? shell.driver.finish_load("live") : shell.driver.start_load("live");
        shell.driver.pump();
        const std::vector<std::string> announced = {native_update_check_script("http://127.0.0.1:4100")};
        EXPECT_EQ(shell.driver.window("live")->evaluated, c.announced ? announced : std::vector<std::string>{});
    }
}

TEST(BackendOriginPageHook, StopsAnnouncingOnceTheBackendChildIsGone) {
    ShellApp shell;
    shell.start("com.pelda.quillmar", true);
    keep_child_as_backend(shell.app->state<backend::Backend>());
    live_address_set_local(shell.app->state<LiveAddress>(), kLivePort);
    open_main_window(*shell.app, url("http://127.0.0.1:4100/org/home/home"));
    shell.driver.finish_load("live");
    shell.driver.finish_load("live");
    backend::backend_stop(shell.app->state<backend::Backend>());
    shell.driver.finish_load("live");
    shell.driver.pump();
    EXPECT_EQ(shell.driver.window("live")->evaluated.size(), 2u);
}

struct ConsentWindow : ::testing::Test {
    ShellApp shell;
    void SetUp() override { shell.start(); }
    void open(std::string_view address) {
        open_consent_window(*shell.app, url(address), kLivePort);
        shell.driver.pump();
    }
};

TEST_F(ConsentWindow, IsCreatedOnceThenReusedForTheNextRequest) {
    open("http://127.0.0.1:4100/autorizar?req=first");
    auto w = shell.driver.window("consent");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->title, "连接 AI 应用");
    EXPECT_EQ(w->width, 560);
    EXPECT_EQ(w->height, 760);
    EXPECT_EQ(w->min_width, std::nullopt);
    EXPECT_TRUE(w->centered);
    EXPECT_TRUE(w->focused);

    ASSERT_TRUE(shell.app->get_window("consent")->hide());
    shell.driver.pump();
    open("http://127.0.0.1:4100/autorizar?req=second");
    w = shell.driver.window("consent");
    EXPECT_EQ(w->url, "http://127.0.0.1:4100/autorizar?req=second");
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    EXPECT_EQ(shell.driver.window_labels(), (std::vector<std::string>{"welcome", "consent"}));
}

TEST_F(ConsentWindow, KeepsTheBackendPortItWasMadeForAndClosesWhenALinkLeaves) {
    open("http://127.0.0.1:4100/autorizar?req=first");
    EXPECT_TRUE(shell.driver.navigate("consent", "http://127.0.0.1:4100/api/app/authorize-requests/first"));
    EXPECT_FALSE(shell.driver.navigate("consent", "mailto:someone@example.com"));
    shell.driver.pump();
    EXPECT_TRUE(shell.driver.window("consent").has_value());
    // Another port is not the backend this window was made for.
    EXPECT_FALSE(shell.driver.navigate("consent", "http://127.0.0.1:4101/autorizar?req=first"));
    shell.driver.pump();
    EXPECT_FALSE(shell.driver.window("consent").has_value());
    EXPECT_EQ(shell.driver.opener_calls(),
              (std::vector<framework::headless::OpenerCall>{{framework::headless::OpenerCall::Kind::open,
                                                             "http://127.0.0.1:4101/autorizar?req=first"}}));
}

TEST_F(ConsentWindow, CloseConsentWindowClosesItWhenOpen) {
    close_consent_window(*shell.app);
    open("http://127.0.0.1:4100/autorizar?req=first");
    close_consent_window(*shell.app);
    shell.driver.pump();
    EXPECT_FALSE(shell.driver.window("consent").has_value());
    EXPECT_TRUE(shell.driver.window("welcome").has_value());
}

}  // namespace
}  // namespace qm::live
