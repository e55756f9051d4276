// The install self-check against the runtime stand-in installed into a
// temporary resource folder; faults come from the stand-in's fault file
// beside the program, since the self-check clears the environment.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/selfcheck.h"
#include "backend/test_support.h"

namespace qm::backend {
namespace {

using qm::testing::children_of_self;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using qm::testing::write_file;

class SelfcheckTest : public ::testing::Test {
protected:
    TempDir resource;
    TempDir temp;  // the system temporary folder for the run
    // Has to stay declared after temp, whose path its initializer reads; members are destroyed in
    // reverse order, so this one goes before the folder does.
    ScopedEnv use_temp{"TMPDIR", temp.path().string()};

    void set_faults(const nlohmann::json& faults) {
        write_file(resource / "runtime" / "standin-faults.json", faults.dump());
    }

    // The outcome, and what went to standard error.
    std::pair<std::expected<void, std::string>, std::string> run(std::string_view version = "0.3.20") {
        ::testing::internal::CaptureStderr();
        auto outcome = run_install_selfcheck(resource.path(), version);
        std::string errors = ::testing::internal::GetCapturedStderr();
        // The temporary folder starts empty and TMPDIR points at it, so anything found here was
        // left by the run, whether it passed or failed.
        EXPECT_TRUE(fs::is_empty(temp.path())) << "the profile folder was left behind";
        EXPECT_TRUE(children_of_self().empty()) << "a child was left behind";
        return {outcome, errors};
    }
};

TEST_F(SelfcheckTest, FreshInstallationPasses) {
    qm::testing::install_standin(resource.path());
    auto [outcome, errors] = run();
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(errors, "");
}

// Both the model check and the backend start a helper that holds their output
// open and never ends by itself: the check still answers, and neither helper
// outlives it.
TEST_F(SelfcheckTest, HelpersTheRuntimeLeavesNeitherStallNorOutliveTheCheck) {
    qm::testing::install_standin(resource.path());
    const fs::path helper_pids = resource / "helpers.pids";
    set_faults({{"leave_helper", helper_pids.string()}});
    auto [outcome, errors] = run();
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    std::ifstream recorded(helper_pids);
    std::string model_check, backend;
    EXPECT_TRUE(std::getline(recorded, model_check) && std::getline(recorded, backend)) << "the stand-in left no helpers";
    EXPECT_TRUE(qm::testing::kill_surviving_helpers(helper_pids).empty()) << "a helper was left behind";
}

TEST_F(SelfcheckTest, EachBrokenPartHasItsText) {
    qm::testing::install_standin(resource.path());
    struct Case {
        const char* name;
        nlohmann::json faults;
        std::string expected;
    };
    // The model client cases separate three stages: it fails to start, its output is not JSON, or
    // its JSON has the wrong flags. The flag must be a real boolean, so the string "yes" fails
    // like false does. The remaining cases break the backend at successive points, and a malformed
    // handover code gives the same text as a refused handover.
    const Case cases[] = {
        {"model client cannot start", {{"model_capabilities_exit", 1}}, "内置模型客户端无法启动"},
        {"model client prints no JSON", {{"model_capabilities_output", "ready"}}, "内置模型客户端不可用"},
        {"model client without native tools",
         {{"model_capabilities_output", R"({"native_tools_client": false, "inference_sent": false})"}},
         "内置模型客户端核验失败"},
        {"model client sent inference",
         {{"model_capabilities_output", R"({"native_tools_client": true, "inference_sent": true})"}},
         "内置模型客户端核验失败"},
        {"model client flag not a boolean",
         {{"model_capabilities_output", R"({"native_tools_client": "yes", "inference_sent": false})"}},
         "内置模型客户端核验失败"},
        {"backend exits", {{"exit_after_ticket", 4}}, "后端已退出（exit code: 4），详见日志"},
        {"another version", {{"instance_version", "0.0.1"}}, "随包后端显示的版本与应用不一致"},
        {"account open without the token", {{"me_open", true}}, "独立后端或界面未能通过验收"},
        {"handover code malformed", {{"handover_code", "bad_chars"}}, "后端没有给出交接码"},
        {"handover refused", {{"handover_status", 500}}, "后端没有给出交接码"},
        {"handover not redeemed", {{"handover_redeem_status", 200}}, "独立安装登录交接失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one installation, so each writes its complete set of faults before
        // running.
        set_faults(c.faults);
        // Equality with std::unexpected holds only when the outcome is an error with exactly this
        // text, so a run that wrongly passes fails here too.
        EXPECT_EQ(run().first, std::unexpected(c.expected));
    }
}

TEST_F(SelfcheckTest, VersionIsComparedWithTheApplications) {
    qm::testing::install_standin(resource.path());
    EXPECT_EQ(run("0.3.21").first, std::unexpected("随包后端显示的版本与应用不一致"));
}

TEST_F(SelfcheckTest, MissingRuntimeFailsWithoutDigest) {
    // Nothing is installed in the resource folder, so the check ends with an error and prints
    // nothing.
    auto [outcome, errors] = run();
    EXPECT_EQ(outcome, std::unexpected("内置后端无法运行"));
    EXPECT_EQ(errors, "");
}

TEST_F(SelfcheckTest, MissingWebAppFailsBeforeAnyBackendStarts) {
    qm::testing::install_standin(resource.path(), /*without_web=*/true);
    auto [outcome, errors] = run();
    EXPECT_EQ(outcome, std::unexpected("安装包里没有界面文件"));
    EXPECT_EQ(errors, "");
}

TEST_F(SelfcheckTest, CrashedBackendLeavesADigestOfItsLog) {
    qm::testing::install_standin(resource.path());
    set_faults({{"traceback", true}});
    auto [outcome, errors] = run();
    EXPECT_EQ(outcome, std::unexpected("后端已退出（exit code: 1），详见日志"));
    // The digest is one line on standard error: a fixed heading, then entries joined by " -> " and
    // a final newline. The order of the checks below does not matter, as each looks for its piece
    // anywhere in the text.
    ASSERT_TRUE(errors.starts_with("独立安装临时后端诊断：")) << errors;
    EXPECT_TRUE(errors.ends_with("\n"));
    EXPECT_NE(errors.find("serve.py:"), std::string::npos) << errors;
    EXPECT_NE(errors.find(" -> "), std::string::npos) << errors;
    EXPECT_NE(errors.find("RuntimeError"), std::string::npos) << errors;
}

TEST(SelfcheckEnvironment, ChildrenSeeOnlyTheProfileFolder) {
    // The first variable stands for something of the user's that must not reach a child. WINDIR is
    // unset so that the result depends on SystemRoot alone.
    ScopedEnv secret("QM_USER_SECRET", "x"), windir("WINDIR", std::nullopt);
    for (const std::optional<std::string>& system_root : {std::optional<std::string>(), std::optional<std::string>("/sys-root")}) {
        SCOPED_TRACE(system_root.value_or("no SystemRoot"));
        ScopedEnv root("SystemRoot", system_root);
        platform::Command command("/bin/true");
        // Set before the clean-up, so it must be gone afterwards: sanitizing also discards what
        // the command was given earlier.
        command.env_set("EARLIER", "dropped");
        sanitize_child_env(command, "/tmp/profile");
        std::map<std::string, std::string> expected{
            {"HOME", "/tmp/profile"},    {"USERPROFILE", "/tmp/profile"}, {"APPDATA", "/tmp/profile"},
            {"LOCALAPPDATA", "/tmp/profile"}, {"TEMP", "/tmp/profile"},   {"TMP", "/tmp/profile"},
        };
        // PATH exists only when SystemRoot does, and is derived from it: "/sys-root" gives
        // "/sys-root/System32".
        if (system_root) {
            expected["SystemRoot"] = *system_root;
            expected["PATH"] = *system_root + "/System32";
        }
        // The whole map is compared, so one extra variable fails the test as surely as a missing
        // one.
        EXPECT_EQ(command.environment(), expected);
    }
}

TEST(SelfcheckDigest, KeepsFramesExceptionsAndTheTicketLine) {
    struct Case {
        std::string log;
        std::vector<std::string> expected;
    };
    const std::string long_name(78, 'a');
    // Frames become the file's base name and line, with either slash as separator, and a leading
    // plus is kept. A file name may have 80 characters, no space, and must end in .py; the line
    // number needs digits and may reach 4294967295 but not one more. Exception names end in Error
    // or Exception and may have 64 characters: 59 E's plus "Error" stay, 60 are dropped. The last
    // log carries the ticket message twice, padded and prefixed, yet gives one entry.
    const Case cases[] = {
        {"Traceback (most recent call last):\n"
         "  File \"/opt/rt/src/serve.py\", line 635, in run\r\n"
         "  File \"C:\\rt\\src\\home.py\", line +12\n"
         "    raise RuntimeError(\"boom\")\n"
         "RuntimeError: boom\n",
         {"serve.py:635", "home.py:+12", "RuntimeError"}},
        {"File \"/x/" + long_name + ".py\", line 1\n"       // 81 characters
         "File \"/x/" + long_name.substr(1) + ".py\", line 1\n"  // 80 characters
         "File \"/x/a b.py\", line 1\n"
         "File \"/x/ab.py\", line 1\n"
         "File \"/x/tool.pyc\", line 1\n"
         "File \"/x/tool.py\", line\n"
         "File \"/x/tool.py\", line +\n"
         "File \"/x/tool.py\", line 4294967296\n"
         "File \"/x/tool.py\", line 4294967295, in f\n",
         {long_name.substr(1) + ".py:1", "ab.py:1", "tool.py:4294967295"}},
        {"ValueError: x\nKeyError: y\nError: bare\nMyException: z\nException: bare\nrror: short\n"
         "Bad-Error: dash\nwarning: not an error\n" + std::string(59, 'E') + "Error: 64\n" +
             std::string(60, 'E') + "Error: 65\n",
         {"ValueError", "KeyError", "Error", "MyException", "Exception", std::string(59, 'E') + "Error"}},
        {"  本机启动票据不可用，服务未启动  \npeldacode-runtime: 本机启动票据不可用，服务未启动\n",
         {"本机启动票据不可用，服务未启动"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(backend_log_digest_entries(c.log), c.expected);
    }

    std::string many;
    // Fifteen names go in and the last twelve are kept, in order: 15 - 12 = 3 are dropped from the
    // front, so the first one left is E4Error.
    for (int i = 1; i <= 15; ++i) many += "E" + std::to_string(i) + "Error: x\n";
    const auto kept = backend_log_digest_entries(many);
    ASSERT_EQ(kept.size(), 12u);
    EXPECT_EQ(kept.front(), "E4Error");
    EXPECT_EQ(kept.back(), "E15Error");
}

TEST(SelfcheckDigest, ReadsOnlyTheLogsLastBytes) {
    TempDir dir;
    // More than 20000 bytes follow the early line, which puts it outside the tail that is read,
    // while the late line is at the very end.
    std::string log = "EarlyError: lost\n" + std::string(20000, '.') + "\nLateError: kept\n";
    write_file(dir / "backend.log", log);
    EXPECT_EQ(backend_log_digest(dir / "backend.log"), "独立安装临时后端诊断：LateError");
    write_file(dir / "quiet.log", "all fine\n");
    // A log without any entry gives no digest at all, not a bare heading; a missing log does the
    // same.
    EXPECT_EQ(backend_log_digest(dir / "quiet.log"), std::nullopt);
    EXPECT_EQ(backend_log_digest(dir / "missing.log"), std::nullopt);
}

// A log that is a pipe (nobody writes) or a folder gives no digest, and the
// check does not wait on it. A digest stuck in the pipe's open is let go by a
// writer opened there once the bound has passed, so the test ends either way.
TEST(SelfcheckDigest, ALogThatIsNoFileGivesNoneAndIsNotWaitedOn) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.log").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.log");
    for (const char* name : {"pipe.log", "folder.log"}) {
        SCOPED_TRACE(name);
        std::promise<std::optional<std::string>> digest;
        auto read = digest.get_future();
        // Runs on its own thread so that the wait can be bounded. The thread holds the promise and
        // the name by reference, so it must be joined before the iteration ends.
        std::thread digesting([&] { digest.set_value(backend_log_digest(dir / name)); });
        const bool in_time = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        const platform::UniqueFd release(in_time ? -1 : ::open((dir / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        digesting.join();
        EXPECT_TRUE(in_time) << "the digest waited on the log";
        EXPECT_EQ(read.get(), std::nullopt);
    }
}

}  // namespace
}  // namespace qm::backend
