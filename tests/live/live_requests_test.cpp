// What the home's web app in the live window may ask for: the native update
// check, the model settings window, and computer downloads.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backend/backend_state.h"
#include "main/home_fixture.h"
#include "live/live_address.h"
#include "live/live_requests.h"
#include "live/update_starter.h"
#include "main/configuration.h"
#include "platform/pipe_release.h"
#include "platform/process.h"

namespace qm::live {
namespace {

using main::testing::Home;
using main::testing::HomeOptions;
using main::testing::write_file;

constexpr std::uint16_t port = 4100;
const std::string origin = "http://127.0.0.1:4100";
const std::string download_id = "0123456789abcdef0123456789abcdef";

net::Url parse(const std::string& text) {
    auto url = net::Url::parse(text);
    EXPECT_TRUE(url) << text;
    return url.value_or(net::Url{});
}

// Backend holds a running child launched on `port`, so backend_port answers it.
void plant_backend_child(const framework::App& app) {
    auto& backend = app.state<backend::Backend>();
    platform::Command sleeper("/bin/sleep");
    sleeper.arg("60").stdin_to(platform::Stdio::null());
    auto child = platform::spawn(sleeper);
    ASSERT_TRUE(child) << child.error();
    backend::LaunchTicket launch;
    launch.pid = static_cast<std::uint32_t>(child->id());
    launch.port = port;
    ASSERT_TRUE(backend::backend_store_child(backend, std::move(*child), launch));
}

void open_live_window(Home& home, const std::string& page) {
    framework::WindowSpec window;
    window.label = "live";
    window.url = page;
    ASSERT_TRUE(home.app->create_window(std::move(window)));
}

// Runs a live-window request on a thread of its own, as the blocking pool
// would, while the main thread keeps working.
template <class F>
void run_off_main(Home& home, F request) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        request();
        done = true;
    });
    home.until([&] { return done.load(); });
    worker.join();
    home.driver.pump();
}

// run_off_main for a request that may wait in the open of the pipe at `pipe`:
// whether it came back within `bound`. One that has not is let go from the
// pipe, so that the row fails instead of hanging.
template <class F>
bool answered_within(Home& home, const std::filesystem::path& pipe, std::chrono::seconds bound, F request) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        request();
        done = true;
    });
    const bool in_time = home.until([&] { return done.load(); }, bound);
    while (!home.until([&] { return done.load(); }, std::chrono::milliseconds(100))) qm::testing::release_pipe(pipe);
    worker.join();
    home.driver.pump();
    return in_time;
}

// Counts the update tasks the application starts from now on; only an
// update-capable build has a task to start.
struct UpdateRequests {
    explicit UpdateRequests(const framework::App& app) : task(app.try_state<UpdateStarter>()) {
        if (task)
            task->set_starter([this](const framework::App&, bool interactive) {
                EXPECT_TRUE(interactive);
                ++count;
            });
    }
    ~UpdateRequests() {
        if (task) task->set_starter({});
    }
    UpdateStarter* task;
    std::atomic<int> count{0};
};

struct RequestCase {
    const char* name;
    std::string page;       // the live window's current address; "" : no live window
    std::string requested;
    bool local_shown = true;  // LiveAddress names the local home (else a remote one)
    bool expected = false;
};

TEST(NativeUpdateCheck, StartsOnlyFromTheLocalHomesAboutPage) {
    const std::string request = origin + "/settings/native-check-update";
    const RequestCase cases[] = {
        {"about page", origin + "/org/acme/settings/about", request, true, true},
        {"about page with a query", origin + "/org/acme/settings/about?tab=1", request, true, true},
        {"trailing slash", origin + "/org/acme/settings/about/", request, true, false},
        {"empty organisation", origin + "/org//settings/about", request, true, false},
        {"nested organisation", origin + "/org/a/b/settings/about", request, true, false},
        {"home page", origin + "/org/acme/home", request, true, false},
        {"request with a query", origin + "/org/acme/settings/about", request + "?x=1", true, false},
        {"request with an empty fragment", origin + "/org/acme/settings/about", request + "#", true, false},
        {"request from another loopback name", origin + "/org/acme/settings/about",
         "http://localhost:4100/settings/native-check-update", true, false},
        {"no live window", "", request, true, false},
        {"a remote home shown", "https://home.example/org/acme/settings/about",
         "https://home.example/settings/native-check-update", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home(HomeOptions{std::string(main::public_identifier), true});
        home.install_runtime();
        home.start();
        plant_backend_child(*home.app);
        if (c.local_shown) {
            live_address_set_local(home.app->state<LiveAddress>(), port);
        } else {
            live_address_set(home.app->state<LiveAddress>(), "https://home.example", 0);
        }
        if (!c.page.empty()) open_live_window(home, c.page);
        UpdateRequests updates(*home.app);
        run_off_main(home, [&] { handle_native_update_check(*home.app, parse(c.requested)); });
        EXPECT_EQ(updates.count.load(), c.expected ? 1 : 0);
    }
}

TEST(NativeUpdateCheck, NeedsTheUpdateCapableBuildAndARunningBackend) {
    struct Case {
        std::string identifier;
        bool nsis;
        bool backend_running;
        bool expected;
    };
    const Case cases[] = {
        {std::string(main::public_identifier), true, true, true},
        {std::string(main::public_identifier), false, true, false},
        {std::string(main::dev_identifier), true, true, false},
        {std::string(main::public_identifier), true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier + (c.nsis ? " nsis" : "") + (c.backend_running ? " running" : ""));
        Home home(HomeOptions{c.identifier, c.nsis});
        home.install_runtime();
        home.start();
        if (c.backend_running) plant_backend_child(*home.app);
        live_address_set_local(home.app->state<LiveAddress>(), port);
        open_live_window(home, origin + "/org/acme/settings/about");
        UpdateRequests updates(*home.app);
        run_off_main(home, [&] { handle_native_update_check(*home.app, parse(origin + "/settings/native-check-update")); });
        EXPECT_EQ(updates.count.load(), c.expected ? 1 : 0);
    }
}

TEST(ModelSettingsRequest, OpensFromTheHomePageOrAnOnboardingAtTheModelStep) {
    const std::string request = origin + "/onboarding/native-model-settings";
    const std::string at_model = R"({"mode": "personal", "step": "model"})";
    const std::string at_purpose = R"({"mode": "personal", "step": "purpose"})";
    struct Case {
        RequestCase request;
        std::string marker;  // "" : none
        bool backend_running = true;
    };
    const Case cases[] = {
        {{"organisation home", origin + "/org/acme/home", request, true, true}, ""},
        {{"organisation home, whatever the marker", origin + "/org/acme/home", request, true, true}, at_purpose},
        {{"onboarding at the model step", origin + "/onboarding", request, true, true}, at_model},
        {{"onboarding before it", origin + "/onboarding", request, true, false}, at_purpose},
        {{"onboarding without marker", origin + "/onboarding", request, true, false}, ""},
        {{"onboarding with a trailing slash", origin + "/onboarding/", request, true, false}, at_model},
        {{"about page", origin + "/org/acme/settings/about", request, true, false}, ""},
        {{"request with a query", origin + "/org/acme/home", request + "?a", true, false}, ""},
        {{"a remote home shown", "https://home.example/org/acme/home",
          "https://home.example/onboarding/native-model-settings", false, false},
         ""},
        {{"no backend", origin + "/org/acme/home", request, true, false}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.name);
        Home home;  // the development build: this request works in every build
        home.start();
        if (c.backend_running) plant_backend_child(*home.app);
        if (c.request.local_shown) {
            live_address_set_local(home.app->state<LiveAddress>(), port);
        } else {
            live_address_set(home.app->state<LiveAddress>(), "https://home.example", 0);
        }
        if (!c.marker.empty()) write_file(home.data_dir() / "home" / ".quillmar" / "desktop-setup.json", c.marker);
        open_live_window(home, c.request.page);
        run_off_main(home, [&] { open_model_settings_window(*home.app, parse(c.request.requested)); });
        const auto w = home.driver.window("model-settings");
        ASSERT_EQ(w.has_value(), c.request.expected);
        if (w) {
            EXPECT_EQ(w->url, "app://localhost/model-settings.html");
            EXPECT_EQ(w->title, "配置模型");
            EXPECT_EQ(w->width, 620);
            EXPECT_EQ(w->height, 690);
            EXPECT_EQ(w->min_height, 600);
        }
    }
}

// The home's own processes can put anything at the marker's place: a pipe
// there reads as no marker, and the request is answered without waiting on it.
TEST(ModelSettingsRequest, APipeInTheMarkersPlaceIsNotWaitedOn) {
    Home home;
    home.start();
    plant_backend_child(*home.app);
    live_address_set_local(home.app->state<LiveAddress>(), port);
    const auto marker = home.data_dir() / "home" / ".quillmar" / "desktop-setup.json";
    std::filesystem::create_directories(marker.parent_path());
    ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    open_live_window(home, origin + "/onboarding");
    const auto requested = parse(origin + "/onboarding/native-model-settings");
    EXPECT_TRUE(answered_within(home, marker, std::chrono::seconds(10),
                                [&] { open_model_settings_window(*home.app, requested); }))
        << "the request waited on the pipe";
    EXPECT_FALSE(home.driver.window("model-settings").has_value());
}

TEST(ModelSettingsRequest, ASecondRequestBringsTheWindowToTheFront) {
    Home home;
    home.start();
    plant_backend_child(*home.app);
    live_address_set_local(home.app->state<LiveAddress>(), port);
    open_live_window(home, origin + "/org/acme/home");
    const auto requested = parse(origin + "/onboarding/native-model-settings");
    run_off_main(home, [&] { open_model_settings_window(*home.app, requested); });
    ASSERT_TRUE(home.app->get_window("model-settings")->hide());
    ASSERT_TRUE(home.app->get_window("live")->set_focus());
    home.driver.pump();
    run_off_main(home, [&] { open_model_settings_window(*home.app, requested); });
    const auto w = home.driver.window("model-settings");
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
}

TEST(ComputerDownloads, OnlyTheConnectorPackageAddress) {
    const std::string prefix = "http://127.0.0.1:4100/api/computers/downloads/";
    const struct {
        std::string url;
        bool expected;
    } cases[] = {
        {prefix + download_id, true},
        {"https://home.example/api/computers/downloads/" + download_id, true},
        {prefix + "0123456789ABCDEF0123456789abcdef", false},
        {prefix + download_id + "?", false},
        {prefix + download_id + "?x=1", false},
        {prefix + download_id + "#", false},
        {prefix + download_id + "0", false},
        {prefix + download_id.substr(1), false},
        {prefix + "0123456789abcdef0123456789abcdeg", false},
        {prefix + download_id + "/", false},
        {"http://127.0.0.1:4100/api/computers/download/" + download_id + "0", false},
        {"http://127.0.0.1:4100/api/computers/downloads", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_computer_download_url(parse(c.url)), c.expected) << c.url;
}

TEST(ComputerDownloads, OnlyFromTheHomeShownIntoANewFileInDownloads) {
    const main::testing::ScratchDir scratch;
    const auto downloads = scratch.path() / "Downloads";
    std::filesystem::create_directories(downloads / "sub");
    write_file(downloads / "exists.zip", "x");
    std::filesystem::create_symlink(scratch.path() / "nowhere", downloads / "dangling.zip");
    const std::string good = origin + "/api/computers/downloads/" + download_id;
    const struct {
        const char* name;
        std::string url;
        std::filesystem::path destination;
        bool expected;
    } cases[] = {
        {"new file", good, downloads / "connector.zip", true},
        {"sub-folder", good, downloads / "sub" / "connector.zip", false},
        {"existing file", good, downloads / "exists.zip", false},
        {"dangling link", good, downloads / "dangling.zip", false},
        {"no folder at all", good, "connector.zip", false},
        {"folder elsewhere", good, scratch.path() / "connector.zip", false},
        {"dot-dot back into Downloads", good, downloads / "sub" / ".." / "connector.zip", false},
        {"upper-case id", origin + "/api/computers/downloads/0123456789ABCDEF0123456789ABCDEF",
         downloads / "connector.zip", false},
        {"another origin", "http://127.0.0.1:4101/api/computers/downloads/" + download_id, downloads / "connector.zip",
         false},
        {"another file of the home", origin + "/files/report.pdf", downloads / "report.pdf", false},
    };
    LiveAddress live;
    live_address_set_local(live, port);
    for (const auto& c : cases) {
        framework::DownloadRequested download{parse(c.url), c.destination};
        EXPECT_EQ(guard_live_download(live, downloads, download), c.expected) << c.name;
    }
    framework::DownloadRequested download{parse(good), downloads / "connector.zip"};
    EXPECT_FALSE(guard_live_download(live, std::nullopt, download)) << "Downloads folder unknown";
    live_address_set(live, "", 0);
    EXPECT_FALSE(guard_live_download(live, downloads, download)) << "no home shown";
}

}  // namespace
}  // namespace qm::live
