// Connector children of the runtime stand-in: the request and command bytes
// and the environment the child sees, the reader's caps and end marks, the
// stop, and the restore run. Every child is a real process; none outlives
// its test.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/test_support.h"
#include "connector/connector_child.h"
#include "connector/connector_runtime.h"
#include "connector/restore_run.h"
#include "platform/leftover_mark.h"
#include "records/json_reader.h"
#include "records/json_writer.h"
#include "shell/backups.h"

namespace qm::connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::children_of_self;
using qm::testing::kill_surviving_helpers;
using qm::testing::TempDir;
using qm::testing::write_file;
using records::Value;

// Counts this process's entries under /proc/self/fd. The iterator's own descriptor on that folder
// is among them, so the number is one too high each time: compare two results, never read one
// alone.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++count;
    return count;
}

// A child runs with `work` as its folder, follows the scenario file there and appends what it
// received to a log beside it. So a test writes the scenario first, starts the child next and
// reads the log last. Behaviour that belongs to the runtime itself, such as the restore's answer,
// is set in the faults file next to the executable instead.
class ConnectorChildTest : public ::testing::Test {
protected:
    // Has to stay the first member: the three paths below are computed from it in declaration
    // order, and it is destroyed after them.
    TempDir dir;
    fs::path resource = dir / "resources";
    fs::path work = dir / "work";
    fs::path helper_pids = dir / "helpers.pids";  // what the stand-in's leave_helper switch records
    ConnectorRuntime runtime;
    // Passed to each spawn or one-shot run. A test changes the one bound it is about before it
    // starts the child and leaves the others alone.
    ChildTimings timings;

    void SetUp() override {
        // Some tests write to a child that may have gone. The default action of SIGPIPE would end
        // the whole test program there, instead of letting the write report an error.
        platform::ignore_sigpipe();
        qm::testing::install_standin(resource, true);
        fs::create_directories(work);
        // The configuration folder is given as an error on purpose: a runtime in the resource
        // folder has to be found without it. If it is not found, value() throws and the test fails
        // here.
        runtime = locate_connector_runtime(resource, std::unexpected(std::string("unused"))).value();
    }
    void TearDown() override {
        // Children are checked before helpers, since a helper is started by a child. The second
        // check runs after every test, also where leave_helpers was not called and no file of pids
        // exists; the list has to be empty then too.
        EXPECT_TRUE(children_of_self().empty()) << "a child was left behind";
        EXPECT_TRUE(kill_surviving_helpers(helper_pids).empty()) << "a helper of a child was left behind";
    }

    // Every command of the runtime first starts a helper in its group that
    // holds its output open and never ends by itself; `more` adds switches.
    void leave_helpers(nlohmann::json more = nlohmann::json::object()) {
        // The file is written whole, so switches of an earlier call are gone unless passed again.
        // With `more` = {"desktop_home_restore_exit": 1} the runtime finds both that key and
        // leave_helper in one object.
        more["leave_helper"] = helper_pids.string();
        write_file(resource / "runtime" / "standin-faults.json", more.dump());
    }
    bool helper_was_left() const { return fs::exists(helper_pids); }

    // What a restore is handed: the archive as an open file.
    fs::path backup() {
        // Written once and reused by later rows. The content is no archive, so this serves runs
        // whose answer, delay or failure to start is already settled; a restore that really
        // unpacks needs one made with tar.
        const fs::path file = dir / "backup.tar.gz";
        if (!fs::exists(file)) write_file(file, "not read by a runtime told what to answer");
        return file;
    }

    // A connect child running the scenario entry (no steps of its own), past
    // its start-up: it has read its request.
    std::unique_ptr<ConnectorChild> started_connector(nlohmann::json entry) {
        // Replaces any steps the caller put in; other keys such as on_eof stay.
        entry["steps"] = nlohmann::json::array();
        scenario({{"connect", entry}});
        auto child = spawn_connector_child(command(), request("connect"), connector_line_cap, timings);
        EXPECT_TRUE(child.has_value()) << child.error();
        // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is
        // recorded above and the caller gets null, which it has to check.
        if (!child) return nullptr;
        // Polls for up to 3000 × 10 ms = 30 s. Without this wait a stop could reach a child that
        // is still starting up, and the test would not show how a running connector reacts to the
        // end of its input.
        for (int i = 0; i < 3000 && log("start").empty(); ++i) std::this_thread::sleep_for(10ms);
        return std::move(*child);
    }

    // Replaces the whole file, so one scenario is in force at a time, and it has to be there
    // before the child that follows it starts.
    void scenario(const nlohmann::json& s) { write_file(work / "connector-scenario.json", s.dump()); }
    // One operation's steps; anything after them reads the input to its end.
    void steps(const std::string& operation, const nlohmann::json& list, nlohmann::json extra = nlohmann::json::object()) {
        // `extra` carries the keys that stand beside the steps: an empty list with an on_line
        // entry for connect becomes {"connect": {"on_line": ..., "steps": []}}.
        extra["steps"] = list;
        scenario({{operation, extra}});
    }

    platform::Command command(const std::string& sub = "computer-connector") {
        auto c = runtime_command(runtime, work);
        c.arg(sub);
        return c;
    }
    // The operation name also picks the scenario entry: request("identity") goes with
    // steps("identity", ...). The ids are 32 characters each.
    static Value request(std::string operation) {
        Value r = Value::object();
        r.set("operation", std::move(operation));
        r.set("home_instance_id", std::string(32, 'a'));
        r.set("connector_id", std::string(32, 'b'));
        return r;
    }
    // Reads the log from the start on each call. A log that does not exist yet gives an empty
    // list, which both the polling in started_connector and the check that nothing was started
    // rely on. Entries of several children add up until a test removes the file.
    std::vector<nlohmann::json> log(const std::string& kind) {
        std::vector<nlohmann::json> found;
        std::ifstream in(work / "connector-log.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto e = nlohmann::json::parse(line);
            if (e["event"] == kind) found.push_back(e);
        }
        return found;
    }
};

TEST_F(ConnectorChildTest, RequestLineArgumentsEnvironmentAndFolderAreExactlyOurs) {
    // Put into this process's environment. The comparison of the whole environment further down
    // fails if the child inherits it.
    qm::testing::ScopedEnv secret("QUILLMAR_API_TOKEN", std::string("must-not-reach-the-child"));
    Value req = Value::object();
    req.set("token", "secret-token-value-0123456789abcdef");
    req.set("operation", "identity");
    req.set("allow_loopback_http", false);
    req.set("origin", "https://home.example");
    auto answer = run_connector_once(command(), req, connector_line_cap, timings);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->find("type")->as_string(), "identity");

    const auto start = log("start").at(0);
    // The keys were set as token, operation, allow_loopback_http, origin but arrive in
    // alphabetical order, without spaces and with one line feed at the end.
    EXPECT_EQ(start["request"],
              R"({"allow_loopback_http":false,"operation":"identity","origin":"https://home.example","token":"secret-token-value-0123456789abcdef"})"
              "\n");
    EXPECT_EQ(start["argv"], nlohmann::json::array()) << "only the sub-command, no secret in the arguments";
    // The child reports its folder with links resolved, so the expected path has to be resolved
    // too, or a temporary folder reached through a link would differ.
    EXPECT_EQ(start["cwd"], fs::canonical(work).string());
    nlohmann::json env = start["env"];
    env.erase("LC_CTYPE");  // the interpreter adds its own locale coercion
    env.erase(platform::leftover_mark_variable);  // the test program's, passed to every child
    // Compares the complete object, so one variable too many fails just as a missing one does.
    EXPECT_EQ(env, (nlohmann::json{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"PYTHONNOUSERSITE", "1"}}));
    // The desktop ended the one-shot run by closing the child's input.
    EXPECT_EQ(log("eof").size(), 1u);
}

TEST_F(ConnectorChildTest, DeveloperRuntimeGetsItsSourceOnThePythonPath) {
    const fs::path config = dir / "config";
    // env_file names a relative path that does not exist; the runtime has to be located and run
    // all the same.
    write_file(config / "backend.json", nlohmann::json{{"python", "/usr/bin/python3"},
                                                       {"source", qm::testing::standin_dir().string()},
                                                       {"env_file", "relative/ignored.env"}}
                                            .dump());
    // The resource folder given here does not exist, which makes the lookup go on to backend.json.
    auto developer = locate_connector_runtime(dir / "no-resources", config);
    ASSERT_TRUE(developer.has_value()) << developer.error();
    EXPECT_EQ(developer->kind, ConnectorRuntime::Kind::developer);
    auto c = runtime_command(*developer, work);
    c.arg("computer-connector");
    EXPECT_EQ(c.program(), "/usr/bin/python3");
    // The program is not part of the argument list. `-m` makes Python look the module up on its
    // path, and `work` holds no src package, so the run below succeeds only if PYTHONPATH leads to
    // the source.
    EXPECT_EQ(c.arguments(), (std::vector<std::string>{"-m", "src.runtime_entry", "computer-connector"}));
    ASSERT_TRUE(run_connector_once(c, request("identity"), connector_line_cap, timings).has_value());
    auto env = log("start").at(0)["env"];
    EXPECT_EQ(env["PYTHONPATH"], qm::testing::standin_dir().string());

    // With the resource runtime present too, the resource runtime wins.
    auto both = locate_connector_runtime(resource, config);
    EXPECT_EQ(both->kind, ConnectorRuntime::Kind::resource);
}

// Each call gets one check further than the one before: no resource folder, no configuration
// folder, no backend.json, then an incomplete one. The order of the checks therefore decides which
// message the user sees.
TEST_F(ConnectorChildTest, LocatingTheRuntime) {
    const fs::path config = dir / "config";
    const std::expected<fs::path, std::string> no_dir = std::unexpected(std::string("x"));
    EXPECT_EQ(locate_connector_runtime(no_dir, config).error(), "无法找到连接器");
    EXPECT_EQ(locate_connector_runtime(dir / "none", no_dir).error(), "无法找到连接器配置");
    EXPECT_EQ(locate_connector_runtime(dir / "none", config).error(), "安装包尚未包含电脑连接器，请更新 App");
    // Names the interpreter but no source. The file stays in place for the link check below.
    write_file(config / "backend.json", R"({"python": "/usr/bin/python3"})");
    EXPECT_EQ(locate_connector_runtime(dir / "none", config).error(), "本机开发连接器配置无效");
    // A runtime that is a link, or a folder, does not count.
    fs::create_directories(dir / "linked" / "runtime");
    fs::create_symlink(resource / "runtime" / "peldacode-runtime.exe",
                       dir / "linked" / "runtime" / "peldacode-runtime.exe");
    // The link leads to a runtime that works when named directly. Getting the message about the
    // incomplete backend.json shows that it was passed over and the lookup went on.
    EXPECT_EQ(locate_connector_runtime(dir / "linked", config).error(), "本机开发连接器配置无效");
}

TEST_F(ConnectorChildTest, RequestCapIsCheckedBeforeAnythingStarts) {
    Value req = Value::object();
    req.set("operation", "identity");
    const std::size_t base = records::to_json_text(req).size();  // {"operation":"identity"}
    // {"operation":"identity","pad":"..."}: 9 more bytes around the padding.
    auto padded = [&](std::size_t total) {
        Value r = req;
        // The base text is 24 bytes, so a total of 8192 takes 8192 - 24 - 9 = 8159 bytes of
        // padding, and 8193 takes 8160.
        r.set("pad", std::string(total - base - 9, 'p'));
        EXPECT_EQ(records::to_json_text(r).size(), total);
        return r;
    };
    EXPECT_EQ(run_connector_once(command(), padded(8193), connector_line_cap, timings).error(), "连接器配置过长");
    EXPECT_TRUE(log("start").empty()) << "nothing was started";
    ASSERT_TRUE(run_connector_once(command(), padded(8192), connector_line_cap, timings).has_value());
    // The cap of 8192 applies to the JSON text alone; the line feed is added after the check, so
    // the child reads 8193 bytes. The reader's cap, tested below, does count the line feed.
    EXPECT_EQ(log("start").at(0)["request"].get<std::string>().size(), 8193u);
}

TEST_F(ConnectorChildTest, ReaderCapsAndEndMarks) {
    // Returns the line without its line feed but counts it in the total. For 8192 the head has 19
    // bytes and the tail 2, leaving 8192 - 1 - 19 - 2 = 8170 of padding; the row then adds the
    // "\n".
    auto line_of = [](std::size_t total_with_newline) {
        // {"type":"x","pad":"..."}
        const std::string head = R"({"type":"x","pad":")", tail = R"("})";
        return head + std::string(total_with_newline - 1 - head.size() - tail.size(), 'p') + tail;
    };
    // Without a refusal the answer has to parse and have the type "x". `cap` has to suit `sub`,
    // since the folder command is allowed longer lines.
    struct Case {
        const char* what;
        std::string sub;
        nlohmann::json steps;
        std::size_t cap;
        std::optional<std::string> refusal;
    };
    // The first line alone decides. An empty one is refused although a good line follows it, and
    // complete JSON without a line feed is no answer. A space before the value and a carriage
    // return after it are accepted. Every refusal has the same message, whether the child sent too
    // much, nonsense or nothing.
    const Case cases[] = {
        {"a line of exactly the cap", "computer-connector", {{{"raw", line_of(8192) + "\n"}}}, connector_line_cap,
         std::nullopt},
        {"one byte over the cap", "computer-connector", {{{"raw", line_of(8193) + "\n"}}}, connector_line_cap,
         "电脑连接器应答无效"},
        {"a folder answer of 131072 bytes", "computer-folder-settings", {{{"raw", line_of(131072) + "\n"}}},
         folder_line_cap, std::nullopt},
        {"a folder answer over its cap", "computer-folder-settings", {{{"raw", line_of(131073) + "\n"}}},
         folder_line_cap, "电脑连接器应答无效"},
        {"no final line feed, then exit", "computer-connector", {{{"raw", R"({"type":"x"})"}}, {{"exit", 0}}},
         connector_line_cap, "电脑连接器应答无效"},
        {"an empty line first", "computer-connector", {{{"raw", "\n{\"type\":\"x\"}\n"}}}, connector_line_cap,
         "电脑连接器应答无效"},
        {"not JSON", "computer-connector", {{{"raw", "{\"type\":\n"}}}, connector_line_cap, "电脑连接器应答无效"},
        {"too deep", "computer-connector", {{{"raw", std::string(200, '[') + std::string(200, ']') + "\n"}}},
         connector_line_cap, "电脑连接器应答无效"},
        {"white space around the value", "computer-connector", {{{"raw", " {\"type\":\"x\"}\r\n"}}},
         connector_line_cap, std::nullopt},
        {"silent exit", "computer-connector", {{{"exit", 3}}}, connector_line_cap, "电脑连接器应答无效"},
    };
    for (const auto& c : cases) {
        // The scenario is rewritten for each row before its child is started; the rows share
        // nothing else but the log, which is not read here.
        steps("identity", c.steps);
        const auto answer = run_connector_once(command(c.sub), request("identity"), c.cap, timings);
        if (c.refusal) {
            ASSERT_FALSE(answer.has_value()) << c.what;
            EXPECT_EQ(answer.error(), *c.refusal) << c.what;
        } else {
            ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error();
            EXPECT_EQ(answer->find("type")->as_string(), "x") << c.what;
        }
    }
}

TEST_F(ConnectorChildTest, OneShotRunWithoutAnswerInTime) {
    steps("identity", {{{"sleep_ms", 5000}}});
    // The child sleeps 5 s and the wait is 0.3 s. The bound of 4 s lies between them, so a run
    // that sat out the child's sleep would fail while a slow machine still has room.
    timings.answer_wait = 300ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_connector_once(command(), request("identity"), connector_line_cap, timings).error(),
              "电脑连接器没有及时应答");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// Ending the input is the polite request and SIGKILL the last resort. The exit status tells the
// two apart, because a child that left by itself was not ended by a signal.
TEST_F(ConnectorChildTest, StopKillsOnlyAChildThatIgnoresTheEndOfItsInput) {
    struct Case {
        const char* what;
        nlohmann::json entry;
        bool killed;
    };
    const Case cases[] = {
        {"exits at the end of its input", nlohmann::json::object(), false},
        {"ignores the end of its input", {{"on_eof", "ignore"}}, true},
    };
    for (const auto& c : cases) {
        auto child = started_connector(c.entry);
        ASSERT_TRUE(child);
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(stop_connector_child(*child).has_value()) << c.what;
        const auto took = std::chrono::steady_clock::now() - before;
        // A status has to be there without waiting: the stop returns only once the child has ended
        // and been collected.
        const auto status = child->process().try_wait().value();
        ASSERT_TRUE(status.has_value()) << c.what;
        EXPECT_EQ(status->signal() == SIGKILL, c.killed) << c.what << ": " << status->to_string();
        if (c.killed) {
            // The lower bound shows that the child was given time to leave by itself; a kill sent
            // at once would also end in SIGKILL but come too early.
            EXPECT_GE(took, 750ms) << c.what;
        }
        // started_connector waits for a start entry. One left by this row's child would satisfy it
        // at once, before the next child had read its request.
        fs::remove(work / "connector-log.jsonl");
    }
}

TEST_F(ConnectorChildTest, CommandLinesReachTheChildByteForByte) {
    // The child ends by itself once it has read the acknowledgement.
    steps("connect", nlohmann::json::array(), {{"on_line", {{"revocation_persisted", {{{"exit", 0}}}}}}});
    // Far longer than the child needs, so that exit code 0 below can only be its own exit and not
    // a race with the end of the grace time.
    timings.revocation_grace = 30s;
    auto child = spawn_connector_child(command(), request("connect"), connector_line_cap, timings);
    ASSERT_TRUE(child.has_value()) << child.error();
    const std::string g(32, 'e');
    // `desktop` and `start` together choose the type: false and false give browser_preview_stop,
    // true and true desktop_preview_start, false and true browser_preview_start.
    ASSERT_TRUE(send_connector_command(**child, {.generation = g, .desktop = false, .start = false}));
    ASSERT_TRUE(send_connector_command(**child, {.generation = g, .desktop = true, .start = true,
                                                 .allow_control = true}));
    ASSERT_TRUE(send_connector_command(**child, {.generation = g, .desktop = false, .start = true,
                                                 .task_code = std::string(32, '7'), .allow_control = true,
                                                 .allow_login = true}));
    ASSERT_TRUE(persist_revocation(**child).has_value());
    EXPECT_EQ((*child)->process().try_wait().value()->code(), 0) << "not killed: it ended after the acknowledgement";
    const auto lines = log("line");
    ASSERT_EQ(lines.size(), 4u);
    // Options that are not set are left out, not sent as false or empty: the stop has just
    // generation and type, and the desktop start has neither task_code nor allow_login.
    EXPECT_EQ(lines[0]["raw"], R"({"generation":")" + g + R"(","type":"browser_preview_stop"})" "\n");
    EXPECT_EQ(lines[1]["raw"], R"({"allow_control":true,"generation":")" + g + R"(","type":"desktop_preview_start"})" "\n");
    EXPECT_EQ(lines[2]["raw"], R"({"allow_control":true,"allow_login":true,"generation":")" + g +
                                   R"(","task_code":")" + std::string(32, '7') +
                                   R"(","type":"browser_preview_start"})" "\n");
    EXPECT_EQ(lines[3]["raw"], "{\"type\":\"revocation_persisted\"}\n");
    // Pins the length of the acknowledgement without its line feed: 1 + 6 + 1 + 22 + 1 = 31 bytes.
    EXPECT_EQ(std::string("{\"type\":\"revocation_persisted\"}").size(), 31u);
    // The acknowledgement is the last thing a child is told. Afterwards its input is closed, and a
    // command is refused instead of being written to a process that has ended.
    EXPECT_EQ(send_connector_command(**child, {.generation = g}).error(), "连接器私有通道已关闭");
}

TEST_F(ConnectorChildTest, AfterTheAcknowledgementAChildThatStaysGetsTheNormalStop) {
    steps("connect", nlohmann::json::array(), {{"on_line", {{"revocation_persisted", {{{"hang", true}}}}}}});
    // The child reads the acknowledgement and then hangs. After these 200 ms the stop takes over,
    // and persist_revocation still reports success although the child had to be killed.
    timings.revocation_grace = 200ms;
    auto child = spawn_connector_child(command(), request("connect"), connector_line_cap, timings);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(persist_revocation(**child).has_value());
    EXPECT_EQ((*child)->process().try_wait().value()->signal(), SIGKILL);
}

TEST_F(ConnectorChildTest, AFullInputPipeDoesNotHoldTheWriter) {
    // The child never reads its input again: after the pipe fills, a write gives up.
    steps("connect", {{{"hang", true}}});
    // Bounds one write. Without it a full pipe would block the caller for as long as the child
    // does not read.
    timings.write_bound = 200ms;
    // The test does not stop this child itself. Letting go of it at the end of the body has to be
    // enough, as TearDown finds out.
    auto child = spawn_connector_child(command(), request("connect"), connector_line_cap, timings);
    ASSERT_TRUE(child.has_value());
    // A Linux pipe holds 65536 bytes by default, so one such line fits and the second does not.
    // Twenty of them make 1.2 million bytes, which leaves room for whatever the child read ahead
    // before it hung.
    const PreviewCommand big{.generation = std::string(32, 'e'), .task_code = std::string(60000, 'x')};
    std::optional<std::string> failure;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20 && !failure; ++i)
        if (auto sent = send_connector_command(**child, big); !sent) failure = sent.error();
    // The loop ends at the first refusal. If all twenty writes went through, `failure` would be
    // empty and this comparison would fail.
    EXPECT_EQ(failure, "画面分享命令未送达，请检查电脑连接");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ConnectorChildTest, ManyRunsLeaveNoDescriptorBehind) {
    // One run before the first count, so that descriptors opened once and then kept by the process
    // are not taken for a leak.
    ASSERT_TRUE(run_connector_once(command(), request("identity"), connector_line_cap, timings).has_value());
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(run_connector_once(command(), request("identity"), connector_line_cap, timings).has_value());
    // Refused answers leave the run by another path than good ones, and that path has to close the
    // pipes as well.
    steps("identity", {{{"raw", "oops\n"}}});
    for (int i = 0; i < 4; ++i)
        ASSERT_FALSE(run_connector_once(command(), request("identity"), connector_line_cap, timings).has_value());
    EXPECT_EQ(open_descriptors(), before);
}

// Two messages are told apart. Without a complete line there is no valid result; with a complete
// line that is not exactly {"ok": true}, or with a nonzero exit code, the restore has failed.
TEST_F(ConnectorChildTest, RestoreRunNeedsTheOneSuccessLineAndExitCodeZero) {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    const std::string failed = "恢复未完成，请检查备份和本机服务状态后重试；本机界面不会删除原来的家";
    struct Case {
        const char* what;
        std::optional<std::string> output;
        std::optional<int> exit;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"success", "{\"ok\": true}\n", std::nullopt, std::nullopt},
        {"success line, exit 1", "{\"ok\": true}\n", 1, failed},
        {"a second key", "{\"ok\": true, \"note\": 1}\n", std::nullopt, failed},
        {"ok false", "{\"ok\": false}\n", std::nullopt, failed},
        {"no line feed", "{\"ok\": true}", std::nullopt, "恢复程序没有给出有效结果；请检查当前服务状态后重试"},
        {"nothing", "", std::nullopt, "恢复程序没有给出有效结果；请检查当前服务状态后重试"},
    };
    for (const auto& c : cases) {
        nlohmann::json faults = nlohmann::json::object();
        // Only the switches a row names are written. A row without `exit` leaves the key out, and
        // the runtime then ends with 0.
        if (c.output) faults["desktop_home_restore_output"] = *c.output;
        if (c.exit) faults["desktop_home_restore_exit"] = *c.exit;
        write_file(resource / "runtime" / "standin-faults.json", faults.dump());
        const auto restored = restore_home_settings(runtime, data, backup());
        if (c.refusal) {
            ASSERT_FALSE(restored.has_value()) << c.what;
            EXPECT_EQ(restored.error(), *c.refusal) << c.what;
        } else {
            EXPECT_TRUE(restored.has_value()) << c.what << ": " << restored.error();
        }
    }
    fs::remove(resource / "runtime" / "standin-faults.json");
    // Put together by hand, because locating a runtime would not return one that does not exist.
    // It is the way to reach the message for a program that could not be started at all.
    ConnectorRuntime missing{.kind = ConnectorRuntime::Kind::resource, .executable = dir / "gone"};
    EXPECT_EQ(restore_home_settings(missing, data, backup()).error(),
              "无法启动随包恢复程序；原来的家没有被本机界面修改");
}

// The runtime restores the file that was opened and handed over: an archive
// put under its name since, or the name removed, changes nothing it restores.
TEST_F(ConnectorChildTest, ARestoreReadsTheFileItWasHandedWhateverItsNameLeadsTo) {
    const fs::path data = dir / "data";
    const fs::path archive = dir / "quillmar-1.tar.gz";
    const fs::path other = dir / "quillmar-2.tar.gz";
    // Each archive holds one file, home/marker, with its own name for the text, so the restored
    // text tells which archive was read. A failed ASSERT leaves just this lambda, not the test.
    const auto make_archive = [&](const fs::path& file, const std::string& marker) {
        const fs::path source = dir / ("source-" + marker);
        write_file(source / "home" / "marker", marker);
        // std::system gives the line to a shell, hence the quotes around the paths.
        const std::string tar = "tar -czf '" + file.string() + "' -C '" + source.string() + "' home";
        ASSERT_EQ(std::system(tar.c_str()), 0);
    };
    struct Case {
        const char* what;
        // Runs after the hand-over and before the restore, the moment at which a change of the
        // name could matter.
        std::function<void()> meanwhile;
    };
    const Case cases[] = {
        {"another archive renamed over its name", [&] { fs::rename(other, archive); }},
        {"its name removed", [&] { fs::remove(archive); }},
        {"its name a link to another archive", [&] {
             fs::remove(archive);
             fs::create_symlink(other, archive);
         }},
    };
    for (const auto handing : {shell::Handing::link, shell::Handing::copy}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (handing == shell::Handing::link ? ", linked" : ", copied"));
            // A marker restored by the row before would otherwise let a restore that wrote nothing
            // pass.
            fs::remove_all(data);
            fs::create_directories(data);
            // The case before may have left the name a link to the other archive.
            fs::remove(archive);
            // Removing a name that is already gone is no error: after the rename row `other` no
            // longer exists.
            fs::remove(other);
            make_archive(archive, "handed");
            make_archive(other, "swapped");
            // The descriptor stays with the opened file whatever later happens to its name.
            // O_CLOEXEC keeps programs started from here from inheriting it by accident.
            const platform::UniqueFd handed(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(handed);
            auto named = shell::hand_over_archive(handed.get(), archive, data, handing);
            ASSERT_TRUE(named.has_value()) << named.error();
            c.meanwhile();
            // Given the path from `named`, not `archive`, which may by now lead elsewhere or
            // nowhere. `named` stays in scope until the restore has returned.
            const auto restored = restore_home_settings(runtime, data, named->path());
            ASSERT_TRUE(restored.has_value()) << restored.error();
            EXPECT_EQ(qm::testing::read_file(data / "home" / "marker"), "handed");
        }
    }
}

TEST_F(ConnectorChildTest, ARestoreThatHangsIsKilledAtItsLimit) {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    write_file(resource / "runtime" / "standin-faults.json", R"({"desktop_home_restore_sleep_ms": 60000})");
    const auto started = std::chrono::steady_clock::now();
    // The runtime would sleep 60 s and the limit is 0.3 s. The check below allows 30 s, plenty for
    // a busy machine and still only half the sleep.
    const auto restored = restore_home_settings(runtime, data, backup(), std::chrono::milliseconds(300));
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error(), "恢复程序没有给出有效结果；请检查当前服务状态后重试");
    // Killed at the limit, not left to sleep its minute out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    fs::remove(resource / "runtime" / "standin-faults.json");
}

TEST_F(ConnectorChildTest, NothingAConnectorChildStartedOutlivesItsStop) {
    struct Case {
        const char* what;
        nlohmann::json entry;
    };
    const Case cases[] = {
        {"ends at the end of its input", nlohmann::json::object()},
        {"ignores the end of its input and is killed", {{"on_eof", "ignore"}}},
    };
    // Lies beside the runtime, not in the scenario, so it holds for both rows and for the one-shot
    // run at the end.
    leave_helpers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto child = started_connector(c.entry);
        ASSERT_TRUE(child);
        ASSERT_TRUE(stop_connector_child(*child).has_value());
        ASSERT_TRUE(helper_was_left());
        // An empty list means that the stop had already ended the helper. Asking here, and not
        // just in TearDown, ties a survivor to the row that left it.
        EXPECT_TRUE(kill_surviving_helpers(helper_pids).empty());
        fs::remove(work / "connector-log.jsonl");
    }
    // A one-shot run: the child answers and is stopped at once.
    ASSERT_TRUE(run_connector_once(command(), request("identity"), connector_line_cap, timings).has_value());
    ASSERT_TRUE(helper_was_left());
    EXPECT_TRUE(kill_surviving_helpers(helper_pids).empty());
}

// The restore's runtime leaves a helper holding its output open: the restore
// answers once the runtime has ended (or was killed at the limit), and the
// helper goes with it.
TEST_F(ConnectorChildTest, ARestoreAnswersWhenItsRuntimeEndsWhateverItLeftRunning) {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    const std::string no_result = "恢复程序没有给出有效结果；请检查当前服务状态后重试";
    struct Case {
        const char* what;
        nlohmann::json faults;
        std::chrono::milliseconds limit;
        std::optional<std::string> refusal;
    };
    // The helper keeps the output open, so a restore that read up to the end of the output would
    // wait until its limit and lose even the successful answer. The first two rows have the full
    // limit and end with the runtime; the last has to be cut off.
    const Case cases[] = {
        {"success", {{"desktop_home_restore_output", "{\"ok\": true}\n"}}, restore_time_limit, std::nullopt},
        {"fails without a word",
         {{"desktop_home_restore_output", ""}, {"desktop_home_restore_exit", 1}}, restore_time_limit, no_result},
        {"hangs past its limit", {{"desktop_home_restore_sleep_ms", 60000}}, 2000ms, no_result},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A runtime killed at its limit before it started its helper shows
        // nothing of the helper: the same row again with twice the limit,
        // until the helper was there to be ended.
        auto limit = c.limit;
        // The hanging row gets 2, 4, 8, 16 and at most 32 s. Even the last is shorter than the 60
        // s sleep, so the runtime is still killed at its limit and the expected message stays the
        // same.
        for (int attempt = 0; attempt < 5; ++attempt, limit *= 2) {
            // The file is the sign that a helper was started, so one from an earlier attempt or
            // row must not be there.
            fs::remove(helper_pids);
            leave_helpers(c.faults);
            const auto restored = restore_home_settings(runtime, data, backup(), limit);
            if (c.refusal) {
                ASSERT_FALSE(restored.has_value());
                EXPECT_EQ(restored.error(), *c.refusal);
            } else {
                EXPECT_TRUE(restored.has_value()) << restored.error();
            }
            if (helper_was_left()) break;
        }
        ASSERT_TRUE(helper_was_left()) << "the runtime never started its helper within " << limit.count() << " ms";
        EXPECT_TRUE(kill_surviving_helpers(helper_pids).empty());
    }
    fs::remove(resource / "runtime" / "standin-faults.json");
}

}  // namespace
}  // namespace qm::connector
