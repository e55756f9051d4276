// Launching real backend children: the runtime stand-in and small runtime
// fixtures. A start that should succeed gets a patient health wait, which
// costs nothing when the child is quick; one that must run out of time gets a
// short one instead of 90 seconds.

#include <signal.h>

#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/backend_http.h"
#include "backend/launch.h"
#include "backend/test_support.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace qm::backend {
namespace {

using namespace std::chrono_literals;
using qm::testing::children_of_self;
using qm::testing::kill_surviving_helpers;
using qm::testing::process_exists;
using qm::testing::read_file;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using qm::testing::write_file;

const std::string kLaunchKey = std::string(32, 'a') + std::string(32, '7');
const HealthWait kPatientWait{.limit = 60'000ms, .interval = 50ms};
const HealthWait kShortWait{.limit = 1500ms, .interval = 50ms};

// A clock for a health wait that counts only the time after a file (which
// the runtime writes) exists: the wait gives up only once the runtime got that
// far, however slowly the machine brings it up.
class ClockFromAFile final : public platform::Clock {
public:
    explicit ClockFromAFile(fs::path file) : file_(std::move(file)) {}
    Wall wall_now() override { return std::chrono::system_clock::now(); }
    Monotonic monotonic_now() override { return Monotonic{} + counted_; }
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
        if (fs::exists(file_)) counted_ += duration;
    }

private:
    fs::path file_;
    std::chrono::nanoseconds counted_{0};
};

// A resource folder with a runtime and a web folder, and a data folder.
class LaunchTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path resource = dir / "resource";
    fs::path runtime = resource / "runtime" / "peldacode-runtime.exe";
    fs::path web = resource / "web";
    fs::path data = dir / "data";
    fs::path home = data / "home";
    fs::path log = data / "backend.log";
    fs::path helper_pids = dir / "helpers.pids";  // what the stand-in's leave_helper switch records

    void TearDown() override {
        EXPECT_TRUE(children_of_self().empty()) << "a child was left behind";
        EXPECT_TRUE(kill_surviving_helpers(helper_pids).empty()) << "a helper of a child was left behind";
    }

    std::expected<StartedBackend, LaunchError> start(const HealthWait& wait = kPatientWait) {
        return start_installed_backend(runtime, std::nullopt, home, web, log, kLaunchKey, "0.3.20", wait);
    }

    static void stop(StartedBackend& started) {
        (void)started.child.kill();
        (void)started.child.wait();
    }

    nlohmann::json observed() { return nlohmann::json::parse(read_file(home / "observed.json")); }
};

TEST_F(LaunchTest, StandInComesUpHealthyAndGoesAwayOnStop) {
    qm::testing::install_standin(resource);
    auto started = start();
    ASSERT_TRUE(started.has_value()) << started.error().text;

    EXPECT_EQ(started->owner_key, kLaunchKey);
    EXPECT_EQ(read_file(data / "backend.port"), std::to_string(started->port));
    EXPECT_EQ(started->launch.pid, static_cast<std::uint32_t>(started->child.id()));
    EXPECT_EQ(started->launch.port, started->port);
    ASSERT_TRUE(started->launch.ticket.has_value());
    EXPECT_TRUE(std::regex_match(*started->launch.ticket, std::regex("qlt_[0-9a-f]{64}")));
    auto health = backend_simple_request(started->port, "GET", "/api/health/quick", std::nullopt);
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
    // The owner key is the backend's API token.
    auto me = backend_simple_request(started->port, "GET", "/api/app/me", kLaunchKey);
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->status, 200);
    EXPECT_NE(read_file(log).find("launch ticket received"), std::string::npos);

    Backend backend;
    const auto pid = static_cast<pid_t>(started->child.id());
    ASSERT_TRUE(backend_store_child(backend, std::move(started->child), started->launch).has_value());
    EXPECT_EQ(backend_port(backend), started->port);
    started->launch = {};  // the stored record is the one left
    // Its group is recorded for as long as it runs.
    EXPECT_EQ(nlohmann::json::parse(read_file(data / "backend.pgid"))["pid"], pid);
    backend_stop(backend);
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(backend_port(backend), std::nullopt);
    EXPECT_FALSE(fs::exists(data / "backend.pgid"));
}

// A runtime that started a helper of its own (a browser, a screen-sharing
// helper) that holds its output and knows nothing of us: however the backend
// ends, nothing of it remains.
TEST_F(LaunchTest, NothingTheBackendStartedOutlivesIt) {
    qm::testing::install_standin(resource);
    ScopedEnv helper("QUILLMAR_STANDIN_FAULT_LEAVE_HELPER", helper_pids.string());
    enum class End { backend_stop, crash_noticed_by_a_poll, kill_and_wait, exits_before_healthy, never_healthy };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"stopped", End::backend_stop},
        {"ended by itself, noticed by a look at the port", End::crash_noticed_by_a_poll},
        {"killed and waited for by its starter", End::kill_and_wait},
        {"exits before it is healthy", End::exits_before_healthy},
        {"never healthy, given up", End::never_healthy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> fault;
        if (c.end == End::exits_before_healthy) fault.emplace("QUILLMAR_STANDIN_FAULT_EXIT_AFTER_TICKET", "3");
        if (c.end == End::never_healthy) fault.emplace("QUILLMAR_STANDIN_FAULT_NEVER_HEALTHY", "true");
        // Given up only after the stand-in has started its helper.
        ClockFromAFile from_the_helper(helper_pids);
        HealthWait wait = kPatientWait;
        if (c.end == End::never_healthy) {
            wait = kShortWait;
            wait.clock = &from_the_helper;
        }
        auto started = start(wait);
        ASSERT_TRUE(fs::exists(helper_pids)) << "the stand-in started no helper";
        if (c.end == End::exits_before_healthy || c.end == End::never_healthy) {
            EXPECT_FALSE(started.has_value());
        } else {
            ASSERT_TRUE(started.has_value()) << started.error().text;
            const auto pid = static_cast<pid_t>(started->child.id());
            Backend backend;
            switch (c.end) {
                case End::backend_stop:
                    ASSERT_TRUE(backend_store_child(backend, std::move(started->child), started->launch).has_value());
                    backend_stop(backend);
                    break;
                case End::crash_noticed_by_a_poll:
                    ASSERT_TRUE(backend_store_child(backend, std::move(started->child), started->launch).has_value());
                    ::kill(pid, SIGKILL);
                    for (int i = 0; i < 5000 && backend_port(backend); ++i) std::this_thread::sleep_for(1ms);
                    ASSERT_EQ(backend_port(backend), std::nullopt);
                    // Its helper went when the ended backend was reaped, before any stop.
                    ASSERT_TRUE(fs::exists(helper_pids));
                    EXPECT_TRUE(kill_surviving_helpers(helper_pids).empty());
                    backend_stop(backend);
                    break;
                default:
                    stop(*started);
                    break;
            }
        }
        EXPECT_TRUE(children_of_self().empty());
        EXPECT_TRUE(kill_surviving_helpers(helper_pids).empty()) << "a helper of the backend was left behind";
    }
}

TEST_F(LaunchTest, RestartReusesThePortFile) {
    qm::testing::install_standin(resource);
    auto first = start();
    ASSERT_TRUE(first.has_value()) << first.error().text;
    const std::uint16_t port = first->port;
    stop(*first);

    auto second = start();
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_EQ(second->port, port);
    EXPECT_EQ(read_file(data / "backend.port"), std::to_string(port));
    EXPECT_NE(second->launch.ticket, first->launch.ticket);
    stop(*second);
}

// The stand-in answers its first three health asks with 503 however long they
// take, so the start can only succeed by asking again: a single lucky probe
// cannot pass for a wait.
TEST_F(LaunchTest, HealthAnsweredLateIsWaitedFor) {
    qm::testing::install_standin(resource);
    ScopedEnv late("QUILLMAR_STANDIN_FAULT_HEALTH_AFTER_ASKS", "3");
    auto started = start();
    ASSERT_TRUE(started.has_value()) << started.error().text;
    stop(*started);
}

TEST(HealthWaitPauses, StartShortAndDoubleUpToTheInterval) {
    struct Case {
        const char* name;
        HealthWait wait;
        std::vector<std::chrono::milliseconds> pauses;  // after the 1st, 2nd, ... ask
    };
    const Case cases[] = {
        {"shipped", HealthWait{}, {25ms, 50ms, 100ms, 200ms, 300ms, 300ms, 300ms}},
        {"interval reached on a doubling", {.interval = 50ms}, {25ms, 50ms, 50ms}},
        {"doubling passes the interval", {.interval = 70ms, .first_interval = 20ms}, {20ms, 40ms, 70ms, 70ms}},
        {"interval below the first pause", {.interval = 20ms}, {20ms, 20ms, 20ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t asked = 1; asked <= c.pauses.size(); ++asked)
            EXPECT_EQ(c.wait.pause_after(asked), c.pauses[asked - 1]) << "after ask " << asked;
    }
    // Far along the wait, the pause stays at the interval.
    EXPECT_EQ(HealthWait{}.pause_after(100'000), 300ms);
}

// The wait asks soon after the start, backs off, and still gives up once the
// whole limit has passed: read on a clock that only counts what is slept.
TEST_F(LaunchTest, HealthWaitBacksOffAndKeepsItsLimit) {
    class CountingClock final : public platform::Clock {
    public:
        Wall wall_now() override { return std::chrono::system_clock::now(); }
        Monotonic monotonic_now() override { return Monotonic{} + counted_; }
        void sleep_for(std::chrono::nanoseconds duration) override {
            pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
            counted_ += duration;
        }
        std::vector<std::chrono::milliseconds> pauses;

    private:
        std::chrono::nanoseconds counted_{0};
    } clock;

    qm::testing::install_standin(resource);
    ScopedEnv fault("QUILLMAR_STANDIN_FAULT_NEVER_HEALTHY", "true");
    EXPECT_EQ(start(HealthWait{.limit = 1500ms, .clock = &clock}),
              std::unexpected(LaunchError("后端在 90 秒内没有应答，详见日志")));
    // Asked at 0, 25, 75, 175, 375, 675, 975, 1275 ms; past the limit at 1575.
    const std::vector<std::chrono::milliseconds> expected{25ms, 50ms, 100ms, 200ms, 300ms, 300ms, 300ms, 300ms};
    EXPECT_EQ(clock.pauses, expected);
}

TEST_F(LaunchTest, FailedStartsLeaveNoChild) {
    qm::testing::install_standin(resource);
    struct Case {
        const char* name;
        const char* fault;
        const char* value;
        std::string expected;
        HealthWait wait = kPatientWait;
    };
    const Case cases[] = {
        {"exits before healthy", "QUILLMAR_STANDIN_FAULT_EXIT_AFTER_TICKET", "3", "后端已退出（exit code: 3），详见日志"},
        {"never healthy", "QUILLMAR_STANDIN_FAULT_NEVER_HEALTHY", "true", "后端在 90 秒内没有应答，详见日志", kShortWait},
        {"crashes with a traceback", "QUILLMAR_STANDIN_FAULT_TRACEBACK", "true", "后端已退出（exit code: 1），详见日志"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv fault(c.fault, c.value);
        EXPECT_EQ(start(c.wait), std::unexpected(LaunchError(c.expected)));
        EXPECT_TRUE(children_of_self().empty());
        EXPECT_FALSE(fs::exists(data / "backend.pgid"));
    }
}

TEST_F(LaunchTest, MissingWebAppStartsNothing) {
    qm::testing::install_standin(resource, /*without_web=*/true);
    EXPECT_EQ(start(), std::unexpected(LaunchError("安装包里没有界面文件")));
    EXPECT_FALSE(fs::exists(home));
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(LaunchTest, RuntimeThatCannotBeStarted) {
    fs::create_directories(web);
    write_file(web / "index.html", "<!doctype html>");
    EXPECT_EQ(start(), std::unexpected(LaunchError("后端启动失败：No such file or directory (os error 2)")));
}

TEST_F(LaunchTest, ListenerThatIsNotOurChildIsNeverTrusted) {
    qm::testing::install_fixture("foreign_listener_runtime.py", runtime);
    fs::create_directories(web);
    write_file(web / "index.html", "<!doctype html>");

    // The health wait counts only the time in which the stranger is already
    // listening, however slowly the machine brings it up.
    ClockFromAFile clock(home / "foreign.pid");
    HealthWait wait = kShortWait;
    wait.clock = &clock;
    EXPECT_EQ(start(wait), std::unexpected(LaunchError("后端在 90 秒内没有应答，详见日志")));

    // The stranger did listen and answer 200 there all along.
    const std::string pid_text = read_file(home / "foreign.pid");
    ASSERT_FALSE(pid_text.empty());
    const pid_t stranger = std::stoi(pid_text);
    const auto port = static_cast<std::uint16_t>(std::stoi(read_file(data / "backend.port")));
    auto health = backend_simple_request(port, "GET", "/api/health/quick", std::nullopt);
    ::kill(stranger, SIGKILL);
    ASSERT_TRUE(health.has_value()) << health.error();
    EXPECT_EQ(health->status, 200);
}

TEST_F(LaunchTest, InstalledRuntimeGetsItsCommandLineEnvironmentAndTicket) {
    qm::testing::install_fixture("echo_runtime.py", runtime);
    fs::create_directories(web);
    write_file(web / "index.html", "<!doctype html>");
    write_file(data / "public-url", "  HTTPS://Home.Example.NET:443/some/path?q=1 \n");
    const fs::path model = data / "model.env";
    write_file(model, "# {\"version\":1}\nOPENAI_API_KEY=\"sk-test\"\nPATH=\"/evil\"\nQUILLMAR_MODEL=\"m1\"\n");
    // Inherited values the child must not see.
    ScopedEnv a("PYTHONPATH", "/inherited/path"), b("PYTHONHOME", "/usr"), c("QUILLMAR_PUBLIC_URL", "https://old"),
        d("QUILLMAR_BUNDLED_DESKTOP", "9"), e("QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE", "/old.env"),
        f("QM_INHERITED", "kept");

    auto started = start_installed_backend(runtime, model, home, web, log, kLaunchKey, "0.3.20", kPatientWait);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    stop(*started);

    const auto seen = observed();
    const auto port = std::to_string(started->port);
    EXPECT_EQ(seen["argv"], nlohmann::json({"server", "--host", "127.0.0.1", "--port", port,
                                            "--native-computer-control"}));
    EXPECT_EQ(seen["cwd"], home.string());
    EXPECT_EQ(seen["stdin"], launch_line(static_cast<std::uint32_t>(::getpid()), *started->launch.ticket) + "\n");
    const auto& env = seen["env"];
    const std::map<std::string, std::string> expected{
        {"PYTHONNOUSERSITE", "1"},
        {"QUILLMAR_WORKSPACE_SCOPE", "general"},
        {"QUILLMAR_ENABLE_BROWSER_CONTROL", "0"},
        {"QUILLMAR_APP_UI_DIR", web.string()},
        {"QUILLMAR_API_TOKEN", kLaunchKey},
        {"QUILLMAR_SUPERVISOR_PID", std::to_string(::getpid())},
        {"QUILLMAR_IM", ""},
        {"QUILLMAR_CRON", "0"},
        {"QUILLMAR_HEARTBEAT", "0"},
        {"OPENAI_API_KEY", "sk-test"},
        {"QUILLMAR_MODEL", "m1"},
        {"QUILLMAR_BUNDLED_DESKTOP", "1"},
        {"QUILLMAR_BUNDLED_DESKTOP_VERSION", "0.3.20"},
        {"QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE", model.string()},
        {"QUILLMAR_PUBLIC_URL", "https://home.example.net"},
        {"QM_INHERITED", "kept"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(env.value(name, "<absent>"), value) << name;
    EXPECT_FALSE(env.contains("PYTHONPATH"));
    EXPECT_FALSE(env.contains("PYTHONHOME"));
    EXPECT_NE(env.value("PATH", ""), "/evil");
    // The key travels in the environment only, never on the command line.
    EXPECT_EQ(seen["argv"].dump().find(kLaunchKey), std::string::npos);
}

// model.env saved by an editor that ends lines with a carriage return alone:
// each setting reaches the backend as written, and none that holds a control
// character reaches it at all (only the custom headers are one header a line).
TEST_F(LaunchTest, ModelSettingsReachTheBackendOneLineEach) {
    qm::testing::install_fixture("echo_runtime.py", runtime);
    fs::create_directories(web);
    write_file(web / "index.html", "<!doctype html>");
    const fs::path model = data / "model.env";
    write_file(model,
               "OPENAI_API_KEY=sk-cr\rOPENAI_MODEL=m1\r"
               "QUILLMAR_LLM_NOTE=\"two\nlines\"\n"
               "QUILLMAR_LLM_TAB=a\tb\r\n"
               "OPENAI_CUSTOM_HEADERS=\"A: 1\r\nB: 2\"\r"
               "QUILLMAR_LLM_HEADERS=\"A: 1\nB: 2\"\r"
               "DEFAULT_MODEL=d\r");
    auto started = start_installed_backend(runtime, model, home, web, log, kLaunchKey, "0.3.20", kPatientWait);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    stop(*started);

    const auto env = observed()["env"];
    const std::pair<const char*, const char*> expected[] = {
        {"OPENAI_API_KEY", "sk-cr"},
        {"OPENAI_MODEL", "m1"},
        {"QUILLMAR_LLM_NOTE", "<absent>"},
        {"QUILLMAR_LLM_TAB", "<absent>"},
        {"OPENAI_CUSTOM_HEADERS", "A: 1\r\nB: 2"},
        {"QUILLMAR_LLM_HEADERS", "<absent>"},
        {"DEFAULT_MODEL", "d"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(env.value(name, "<absent>"), value) << name;
    for (const auto& [name, value] : env.items()) {
        if (!is_model_settings_key(name) || name == "OPENAI_CUSTOM_HEADERS") continue;
        EXPECT_FALSE(platform::has_control_character(value.get<std::string>())) << name;
    }
}

TEST_F(LaunchTest, DeveloperBackendGetsItsCommandLineAndEnvironment) {
    const fs::path source = dir / "source";
    qm::testing::install_fixture("echo_runtime.py", source / "src" / "runtime_entry.py");
    write_file(source / "src" / "__init__.py", "");
    fs::create_directories(web);
    write_file(web / "index.html", "<!doctype html>");
    write_file(data / "public-url", "http://127.0.0.1:9999");
    write_file(dir / "dev.env", "QUILLMAR_LLM_MODEL=\"dev\"\nHOME=\"/evil\"\n");
    ScopedEnv a("PYTHONHOME", "/usr"), b("QUILLMAR_BUNDLED_DESKTOP", "9"), c("QUILLMAR_BUNDLED_DESKTOP_VERSION", "9"),
        d("QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE", "/old.env"), e("QUILLMAR_PUBLIC_URL", "https://old");

    const DevBackendConfig config{"/usr/bin/python3", source, dir / "dev.env"};
    auto started = start_dev_backend(config, home, web, log, kLaunchKey, kPatientWait);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    stop(*started);

    const auto seen = observed();
    EXPECT_EQ(seen["argv"], nlohmann::json({"server", "--host", "127.0.0.1", "--port", std::to_string(started->port),
                                            "--native-computer-control"}));
    EXPECT_EQ(seen["cwd"], home.string());
    const auto& env = seen["env"];
    EXPECT_EQ(env.value("PYTHONPATH", ""), source.string());
    EXPECT_EQ(env.value("PYTHONHOME", ""), "/usr");
    EXPECT_EQ(env.value("QUILLMAR_LLM_MODEL", ""), "dev");
    EXPECT_EQ(env.value("QUILLMAR_API_TOKEN", ""), kLaunchKey);
    EXPECT_NE(env.value("HOME", ""), "/evil");
    for (const char* absent : {"QUILLMAR_BUNDLED_DESKTOP", "QUILLMAR_BUNDLED_DESKTOP_VERSION",
                               "QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE", "QUILLMAR_PUBLIC_URL"})
        EXPECT_FALSE(env.contains(absent)) << absent;
}

}  // namespace
}  // namespace qm::backend
