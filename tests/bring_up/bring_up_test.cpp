// Bringing the local backend up against the stand-in runtime: the silent
// no-op, each failure with what it leaves behind, the successful start with
// the live window, and bring-ups that meet.

#include <gtest/gtest.h>

#include <signal.h>
#include <cerrno>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "backend/backend_state.h"
#include "backend/backend_texts.h"
#include "backend/backend_timing.h"
#include "backend/test_support.h"
#include "bring_up/backend_events.h"
#include "bring_up/bring_up.h"
#include "bring_up/home_owner_private.h"
#include "bring_up/local_home.h"
#include "main/home_fixture.h"
#include "bring_up/connection_gate.h"
#include "live/live_address.h"
#include "places/local_server_text.h"
#include "places/places_texts.h"
#include "places/state_lock.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/line_reader.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/app_identity.h"
#include "records/place_records.h"

namespace qm::bring_up {
namespace {

using live::LiveAddress;

using main::testing::Home;
using main::testing::read_file;
using main::testing::write_file;

std::optional<std::uint16_t> running_port(const framework::App& app) {
    return backend::backend_port(app.state<backend::Backend>());
}

std::optional<pid_t> running_pid(const framework::App& app) {
    auto launch = app.state<backend::Backend>().launch.lock();
    if (!launch->has_value()) return std::nullopt;
    return static_cast<pid_t>((*launch)->pid);
}

// The bring-up on a worker, as the threads and tasks run it, while the test
// thread keeps the main thread's work going.
std::expected<void, std::string> connect(Home& home, bool open_live) {
    std::optional<std::expected<void, std::string>> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = connect_local_backend(*home.app, open_live);
        done = true;
    });
    home.until([&] { return done.load(); }, std::chrono::seconds(60));
    worker.join();
    home.driver.pump();
    return *result;
}

// An application whose setup hook has run on a home with nothing saved (the
// welcome window), so that every bring-up here is the test's own.
void start_quiet(Home& home) {
    home.start();
    home.driver.pump();
}

TEST(BringUp, WithoutRuntimeOrBackendJsonNothingHappens) {
    Home home;
    start_quiet(home);
    const auto events_before = home.driver.events().size();
    EXPECT_TRUE(connect(home, true));
    EXPECT_EQ(home.driver.events().size(), events_before);
    EXPECT_FALSE(running_port(*home.app));
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "owner-key"));
}

TEST(BringUp, FailuresBeforeTheStartLeaveTheRunningChildAndThePhase) {
    Home home;
    home.install_dev_backend();
    start_quiet(home);
    ASSERT_TRUE(connect(home, false));
    const auto port = running_port(*home.app);
    ASSERT_TRUE(port);
    const auto phases = home.phases();

    struct Case {
        const char* name;
        std::string backend_json;
        std::string error;
    };
    const Case cases[] = {
        {"no source", R"({"python": "/usr/bin/python3"})", "backend.json 缺少 source"},
        {"no python", R"({"source": "/tmp"})", "backend.json 缺少 python"},
        {"relative source", R"({"python": "/usr/bin/python3", "source": "src"})", "backend.json 的 source 必须是绝对路径"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(home.state_dir() / "backend.json", c.backend_json);
        const auto result = connect(home, true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(running_port(*home.app), port);
        EXPECT_EQ(home.phases(), phases);
    }

    // backend.json that is not UTF-8 counts as no developer backend at all.
    write_file(home.state_dir() / "backend.json", "{\"python\": \"\xff\"}");
    EXPECT_TRUE(connect(home, true));
    EXPECT_EQ(running_port(*home.app), port);
    EXPECT_EQ(home.phases(), phases);
}

TEST(BringUp, ABadOwnerKeyStopsTheOldChildAndEndsFailing) {
    Home home;
    home.install_dev_backend();
    start_quiet(home);
    ASSERT_TRUE(connect(home, false));
    const auto old_pid = running_pid(*home.app);
    ASSERT_TRUE(old_pid);

    write_file(home.data_dir() / "owner-key", "not a key");
    const auto result = connect(home, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "所有者密钥文件内容不对；请从备份恢复，或在偏好设置里清空重来");
    EXPECT_FALSE(running_port(*home.app));
    EXPECT_NE(::kill(*old_pid, 0), 0) << "the previous child was stopped";
    EXPECT_EQ(home.phases().back(), "failing");
}

TEST(BringUp, AStartThatFailsSetsFailingAndTheStartingWindowsTitle) {
    Home home;
    home.make_local_home();
    home.install_runtime(R"({"exit_after_ticket": 7})");
    ::testing::internal::CaptureStderr();
    home.start();  // the local home: the bring-up thread, then main on the starting page
    ASSERT_TRUE(home.until([&] {
        auto main = home.driver.window("main");
        return main && main->title != "Quillmar";
    }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto main = home.driver.window("main");
    const std::string text = "后端已退出（exit code: 7），详见日志";
    EXPECT_EQ(main->title, "Quillmar · 没有连上后端：" + text);
    EXPECT_NE(err.find("连接后端失败: " + text + "\n"), std::string::npos) << err;
    EXPECT_EQ(home.phases(), (std::vector<std::string>{"starting", "failing"}));
    EXPECT_FALSE(running_port(*home.app));
    EXPECT_FALSE(home.has_window("live"));
}

// A file where the configuration folder goes fails the start where it
// records the home: the window's title and standard error name the file and
// say to move it, never the system's text.
TEST(BringUp, AFileWhereTheConfigurationFolderGoesIsNamedAtAFailedStart) {
    Home home;
    home.make_local_home();
    home.install_runtime();
    std::filesystem::remove_all(home.state_dir());
    write_file(home.state_dir(), "");
    ::testing::internal::CaptureStderr();
    home.start();
    const bool titled = home.until([&] {
        auto main = home.driver.window("main");
        return main && main->title != "Quillmar";
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(titled) << "the start's failure was never told; standard error: " << err;
    const std::string text = places::config_folder_blocked_text(home.state_dir().string(), home.state_dir().string());
    EXPECT_EQ(home.driver.window("main")->title, "Quillmar · 没有连上后端：" + text);
    EXPECT_NE(err.find("连接后端失败: " + text + "\n"), std::string::npos) << err;
    EXPECT_EQ(home.phases(), (std::vector<std::string>{"starting", "failing"}));
    EXPECT_TRUE(std::filesystem::is_regular_file(home.state_dir())) << "the file was moved or replaced";
}

// A stop that comes while the start reads its owner key overrides the start:
// the key that then turns out malformed is no failure anybody hears of, so
// the main window keeps its title and the stop's phase stands.
TEST(BringUp, AStopWhileTheStartFailsLeavesTheMainWindowsTitle) {
    Home home;
    home.make_local_home();
    home.install_runtime();
    write_file(home.data_dir() / "owner-key", "not a key");
    std::atomic<bool> reading{false};
    std::atomic<bool> stop_seen{false};
    home.timing.read_owner_key = [&](const std::filesystem::path& file) {
        LocalHome& owner = local_home(*home.app);
        const auto generation = owner.generation();
        reading = true;
        // The stop moves the home on first, then waits for this start to end.
        for (int i = 0; i < 30'000 && owner.is_current(generation); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop_seen = !owner.is_current(generation);
        return backend::load_or_create_owner_key(file);
    };
    ::testing::internal::CaptureStderr();
    home.start();  // the local home: the bring-up thread, then main on the starting page
    const bool reached = home.until([&] { return reading.load(); });
    if (reached) stop_home(*home.app);
    ASSERT_TRUE(home.until([] { return backend_threads_running() == 0; }, std::chrono::seconds(60)));
    home.driver.pump();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reached) << "the start never read the owner key";
    EXPECT_TRUE(stop_seen) << "the stop did not come while the key was read";
    const auto main = home.driver.window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->title, "Quillmar") << "a start the stop overrode re-titled the main window";
    EXPECT_EQ(err.find("连接后端失败"), std::string::npos) << err;
    EXPECT_EQ(home_phase(*home.app), HomePhase::stopped);
    EXPECT_EQ(home.phases(), (std::vector<std::string>{"starting", "stopped"}));
}

TEST(BringUp, ABackendThatNeverAnswersRunsOutOfTime) {
    Home home;
    home.install_runtime(R"({"never_healthy": true})");
    home.timing.health_wait.limit = std::chrono::milliseconds(300);
    start_quiet(home);
    const auto result = connect(home, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "后端在 90 秒内没有应答，详见日志");
    EXPECT_EQ(home.phases(), (std::vector<std::string>{"starting", "failing"}));
}

TEST(BringUp, TheLocalHomeComesUpInTheLiveWindow) {
    Home home;
    home.make_local_home();
    home.install_runtime();
    home.start();
    ASSERT_TRUE(home.until([&] { return home.has_window("live") && !home.has_window("main"); }));
    const auto port = running_port(*home.app);
    ASSERT_TRUE(port);
    const std::string origin = "http://127.0.0.1:" + std::to_string(*port);

    EXPECT_EQ(home.phases(), (std::vector<std::string>{"starting", "running"}));
    EXPECT_EQ(home.driver.window_labels(), std::vector<std::string>{"live"});
    const auto live = home.driver.window("live");
    EXPECT_TRUE(live->url.starts_with(origin + "/api/auth/handover/")) << live->url;
    EXPECT_EQ(live::live_address_url(home.app->state<LiveAddress>()), origin);
    EXPECT_EQ(live::live_address_port(home.app->state<LiveAddress>()), *port);

    std::optional<framework::Capability> grant;
    for (const auto& c : home.app->capabilities())
        if (c.identifier == "dev-live-window-" + std::to_string(*port)) grant = c;
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->remote_urls, std::vector<std::string>{origin + "/*"});

    EXPECT_EQ(read_file(home.state_dir() / "local-server.json"),
              (qm::testing::LocalServerText{.installed = "true", .run = "true", .url = qm::testing::quoted(origin)}
                   .text()));
    EXPECT_EQ(read_file(home.state_dir() / "servers.json"),
              "{\n  \"current\": \"" + origin + "\",\n  \"servers\": [\n    \"" + origin + "\"\n  ]\n}");

    // The engine was told of the live window for the time of the bring-up.
    using framework::headless::WindowHints;
    EXPECT_TRUE(home.until([&] { return home.driver.window_hints() == WindowHints{1, 1}; }))
        << home.driver.window_hints().started << " " << home.driver.window_hints().ended;
    // Starting again with the live window open only moves that window: no hint.
    ASSERT_TRUE(connect(home, true));
    EXPECT_EQ(home.driver.window_hints(), (WindowHints{1, 1}));
}

// A start on the main thread (as the setup hook makes it before it opens the
// starting window) has the engine hear of the live window before it returns,
// so the window's view gets ready beside the starting window; the hint lasts
// until the start is over. A start that opens no live window gives none.
TEST(BringUp, AStartTellsTheEngineOfTheLiveWindowBeforeItReturns) {
    using framework::headless::WindowHints;
    for (const bool open_live : {true, false}) {
        SCOPED_TRACE(open_live);
        Home home;
        home.install_runtime();
        start_quiet(home);
        start_home(*home.app, open_live);
        EXPECT_EQ(home.driver.window_hints(), (WindowHints{open_live ? 1 : 0, 0}));
        ASSERT_TRUE(home.until([&] { return running_port(*home.app) && backend_threads_running() == 0; }));
        home.driver.pump();
        EXPECT_EQ(home.has_window("live"), open_live);
        EXPECT_EQ(home.driver.window_hints(), (WindowHints{open_live ? 1 : 0, open_live ? 1 : 0}));
    }
}

TEST(BringUp, WithoutOpenLiveTheChildIsKeptAndNothingIsShown) {
    Home home;
    home.install_runtime();
    start_quiet(home);
    live::live_address_set(home.app->state<LiveAddress>(), "https://home.example", 0);
    ASSERT_TRUE(connect(home, false));
    EXPECT_TRUE(running_port(*home.app));
    EXPECT_EQ(live::live_address_url(home.app->state<LiveAddress>()), "https://home.example");
    EXPECT_FALSE(home.has_window("live"));
    EXPECT_EQ(home.phases(), (std::vector<std::string>{"starting", "running"}));
    EXPECT_EQ(home.driver.window_hints(), (framework::headless::WindowHints{0, 0}));
}

TEST(BringUp, ModelSettingsOfTheDataFolderReplaceTheDevelopersEnvFile) {
    Home home;
    home.install_dev_backend();
    write_file(home.root() / "dev.env", "OPENAI_API_KEY=\"from-backend-json\"\n");
    write_file(home.data_dir() / "model.env", "OPENAI_API_KEY=\"from-model-env\"\n");
    auto config = nlohmann::json::parse(read_file(home.state_dir() / "backend.json"));
    config["env_file"] = (home.root() / "dev.env").string();
    write_file(home.state_dir() / "backend.json", config.dump());
    start_quiet(home);
    ASSERT_TRUE(connect(home, false));
    const auto pid = running_pid(*home.app);
    ASSERT_TRUE(pid);
    const std::string environ = read_file("/proc/" + std::to_string(*pid) + "/environ");
    EXPECT_NE(environ.find(std::string("OPENAI_API_KEY=from-model-env") + '\0'), std::string::npos);
    EXPECT_EQ(environ.find("from-backend-json"), std::string::npos);
}

// The owner key is written into the data folder: whoever made it, nobody but
// us may look into it, just as into the configuration folder.
TEST(BringUp, TheDataFolderItMakesIsPrivate) {
    // The public build, where no computer connector starts and makes the
    // folder first.
    Home home({.identifier = std::string(platform::public_identifier)});
    home.install_runtime();
    start_quiet(home);
    ASSERT_FALSE(std::filesystem::exists(home.data_dir()));
    ASSERT_TRUE(connect(home, false));
    for (const auto& folder : {home.data_dir(), home.data_dir().parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
}

// What the rooms above learn of each bring-up, in order: the phases, the
// port the home was recorded as running on, and the end of a fully
// successful bring-up (where the connectors start).
TEST(BringUp, TheRoomsAboveHearOfEachStage) {
    struct Case {
        const char* name;
        std::optional<std::string> faults;  // none: no runtime at all
        bool open_live;
        std::vector<std::string> heard;     // "<port>" stands for the port
    };
    const Case cases[] = {
        {"nothing to bring up", std::nullopt, true, {}},
        {"a start", "", false, {"phase starting", "phase running", "running <port>", "up <port>"}},
        {"a start shown live", "", true, {"phase starting", "phase running", "running <port>", "up <port>"}},
        {"a start that fails", R"({"exit_after_ticket": 3})", true, {"phase starting", "phase failing"}},
        {"a failed handover", R"({"handover_code": "short"})", true,
         {"phase starting", "phase running", "running <port>", "phase failing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        if (c.faults) home.install_runtime(*c.faults);
        auto& events = home.build().state<BackendEvents>();
        std::mutex m;
        std::vector<std::string> heard;
        auto note = [&](std::string what) {
            std::lock_guard lock(m);
            heard.push_back(std::move(what));
        };
        events.on_phase(
            [&](const framework::App&, HomePhase phase) { note("phase " + std::string(places::phase_word(phase))); });
        events.on_running([&](const framework::App&, std::uint16_t port) { note("running " + std::to_string(port)); });
        events.on_up([&](const framework::App&, std::uint16_t port) { note("up " + std::to_string(port)); });
        start_quiet(home);

        (void)connect(home, c.open_live);
        std::vector<std::string> expected = c.heard;
        for (auto& line : expected) {
            if (!line.ends_with("<port>")) continue;
            const auto port = std::filesystem::exists(home.data_dir() / "backend.port")
                                  ? read_file(home.data_dir() / "backend.port")
                                  : std::string("?");
            line.replace(line.size() - 6, 6, port);
        }
        std::lock_guard lock(m);
        EXPECT_EQ(heard, expected);
    }
}

TEST(BringUp, AFailedHandoverStopsTheChildAndEndsFailing) {
    Home home;
    home.install_runtime(R"({"handover_code": "short"})");
    start_quiet(home);
    live::live_address_set(home.app->state<LiveAddress>(), "https://home.example", 0);
    const auto capabilities_before = home.app->capabilities().size();
    const auto result = connect(home, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "后端没有给出交接码");
    EXPECT_FALSE(running_port(*home.app));
    EXPECT_EQ(home.phases().back(), "failing");
    EXPECT_EQ(home.app->capabilities().size(), capabilities_before);
    EXPECT_EQ(live::live_address_url(home.app->state<LiveAddress>()), "https://home.example");
}

TEST(BringUp, TwoAtOnceRunOneAfterTheOther) {
    Home home;
    home.install_runtime();
    start_quiet(home);
    std::optional<std::expected<void, std::string>> first, second;
    std::atomic<int> done{0};
    std::thread a([&] {
        first = connect_local_backend(*home.app, false);
        ++done;
    });
    std::thread b([&] {
        second = connect_local_backend(*home.app, false);
        ++done;
    });
    home.until([&] { return done.load() == 2; }, std::chrono::seconds(60));
    a.join();
    b.join();
    EXPECT_TRUE(*first);
    EXPECT_TRUE(*second);
    EXPECT_TRUE(running_port(*home.app));
    EXPECT_EQ(home.phases(), (std::vector<std::string>{"starting", "running", "starting", "running"}));
}

// Every way a start that got as far as "starting" can fail ends the same:
// the phase "failing" with why (the word the windows say it with, and the
// file it names), no backend of ours running, the data folder let go, and
// the sentence answered and at the end of the backend's log.
TEST(BringUp, EveryFailureAfterStartingEndsFailingWithNoBackendAndTheFolderFree) {
    struct Case {
        const char* name;
        std::string faults;
        // Makes the failure; the answer wanted; what the status names.
        std::function<void(Home&)> fail;
        std::function<std::string(Home&)> error;
        places::HomeFailure why;
        std::function<std::vector<std::filesystem::path>(Home&)> at;
    };
    const auto lock_file = [](Home& h) { return h.state_dir() / "state.lock"; };
    const auto unusable = [&](Home& h) { return places::state_lock_unusable_text(lock_file(h).string()); };
    const auto nothing = [](Home&) { return std::vector<std::filesystem::path>{}; };
    std::optional<qm::testing::StateLockHolder> holder;
    std::optional<places::StateFilesClockOverride> lock_clock;
    std::optional<qm::testing::ImmutableFlag> immutable;  // root is not stopped by the mode alone
    platform::FakeClock lock_wait;  // the holder is waited for on this clock: no real seconds go by
    const auto owner_key_refusal = [](int code) {
        return [code](Home&) { return std::string(backend::owner_key_save_failed) + platform::os_error_text(code); };
    };
    // The start's write of the owner key, as the system would refuse it.
    const auto owner_key_refused = [&](int code) {
        return [code, text = owner_key_refusal(code)](Home& h) {
            h.app->state<backend::BackendTiming>().read_owner_key = [code, text = text(h)](const std::filesystem::path&) {
                return std::expected<std::string, backend::OwnerKeyError>(
                    std::unexpected(backend::OwnerKeyError(text, code)));
            };
        };
    };
    const auto data_folder = [](Home& h) { return std::vector<std::filesystem::path>{h.data_dir()}; };
    const Case cases[] = {
        {"a malformed owner key", "",
         [](Home& h) { write_file(h.data_dir() / "owner-key", "not a key"); },
         [](Home&) { return std::string("所有者密钥文件内容不对；请从备份恢复，或在偏好设置里清空重来"); },
         places::HomeFailure::owner_key,
         [](Home& h) { return std::vector<std::filesystem::path>{h.data_dir() / "owner-key"}; }},
        {"the state lock held by another program past its wait", "",
         [&](Home& h) {
             holder.emplace(lock_file(h));
             lock_clock.emplace(lock_wait);
         },
         [](Home&) { return std::string(places::state_files_busy); }, places::HomeFailure::state_busy, nothing},
        {"the state lock a link", "",
         [&](Home& h) {
             write_file(h.root() / "elsewhere", "");
             std::filesystem::create_directories(h.state_dir());
             std::filesystem::create_symlink(h.root() / "elsewhere", lock_file(h));
         },
         unusable, places::HomeFailure::state_lock,
         [&](Home& h) { return std::vector<std::filesystem::path>{lock_file(h)}; }},
        {"the state lock a folder", "", [&](Home& h) { std::filesystem::create_directories(lock_file(h)); }, unusable,
         places::HomeFailure::state_lock, [&](Home& h) { return std::vector<std::filesystem::path>{lock_file(h)}; }},
        {"the state lock not writable", "",
         [&](Home& h) {
             write_file(lock_file(h), "");
             std::filesystem::permissions(lock_file(h), std::filesystem::perms::owner_read);
             immutable.emplace(lock_file(h));
         },
         unusable, places::HomeFailure::state_lock,
         [&](Home& h) { return std::vector<std::filesystem::path>{lock_file(h)}; }},
        // The start's writes on the data folder refused by its disk, whichever
        // the file: the disk's cause, naming the data folder; any other
        // refusal is the file's own.
        {"an owner key the user's quota refused", "", owner_key_refused(EDQUOT), owner_key_refusal(EDQUOT),
         places::HomeFailure::disk, data_folder},
        {"an owner key the full disk refused", "", owner_key_refused(ENOSPC), owner_key_refusal(ENOSPC),
         places::HomeFailure::disk, data_folder},
        {"an owner key the read-only disk refused", "", owner_key_refused(EROFS), owner_key_refusal(EROFS),
         places::HomeFailure::read_only, data_folder},
        {"an owner key the system refused otherwise", "", owner_key_refused(EACCES), owner_key_refusal(EACCES),
         places::HomeFailure::owner_key,
         [](Home& h) { return std::vector<std::filesystem::path>{h.data_dir() / "owner-key"}; }},
        {"a live session that fails", R"({"handover_code": "short"})", [](Home&) {},
         [](Home&) { return std::string("后端没有给出交接码"); }, places::HomeFailure::live, nothing},
        {"a backend that ends as it starts", R"({"exit_after_ticket": 3})", [](Home&) {},
         [](Home&) { return std::string("后端已退出（exit code: 3），详见日志"); }, places::HomeFailure::launch,
         nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        home.install_runtime(c.faults);
        // Whoever hears "failing" finds no backend of the failed start running.
        std::mutex m;
        std::optional<std::set<pid_t>> children_before;
        std::vector<std::string> heard_with_a_backend;
        home.build().state<BackendEvents>().on_phase([&](const framework::App&, HomePhase phase) {
            if (phase != HomePhase::failing) return;
            std::lock_guard lock(m);
            if (children_before && qm::testing::children_of_self() != *children_before)
                heard_with_a_backend.push_back("failing");
        });
        start_quiet(home);
        c.fail(home);
        {
            std::lock_guard lock(m);
            children_before = qm::testing::children_of_self();
        }
        const auto result = connect(home, true);
        {
            std::lock_guard lock(m);
            EXPECT_TRUE(heard_with_a_backend.empty()) << "\"failing\" was told while the start's backend ran";
        }
        lock_clock.reset();
        holder.reset();
        immutable.reset();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error(home));
        ASSERT_FALSE(home.phases().empty());
        EXPECT_EQ(home.phases().back(), "failing");
        EXPECT_EQ(home_phase(*home.app), HomePhase::failing);
        const auto failure = home_failure(*home.app);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->why, c.why);
        EXPECT_EQ(failure->at, c.at(home));
        EXPECT_FALSE(running_port(*home.app));
        EXPECT_TRUE(qm::testing::children_of_self().empty()) << "a backend outlived its failed start";
        EXPECT_TRUE(platform::FileLock::try_lock(home.data_dir() / "backend.lock").has_value())
            << "the data folder is still held";
        EXPECT_NE(read_file(home.data_dir() / "backend.log").find("连接后端失败: " + c.error(home)), std::string::npos)
            << "the sentence is not at the end of the log";
    }
}

TEST(BringUp, APoisonedGateRefusesEveryLaterBringUp) {
    Home home;
    home.install_runtime();
    start_quiet(home);
    try {
        auto held = home.app->state<ConnectionGate>().gate.lock();
        throw std::runtime_error("a bring-up failed while holding the gate");
    } catch (const std::runtime_error&) {
    }
    const auto result = connect(home, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "本机服务状态不可用，请稍后重试。");
    EXPECT_TRUE(home.phases().empty());
}

}  // namespace
}  // namespace qm::bring_up
