// Moving a home out of this computer and into it. The stand-in runtime is the
// program that writes and reads the moving packages, installed either as the
// bundled runtime or as the developer backend; the test plays the user by
// answering the headless dialogs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "backend/test_support.h"
#include "bring_up/bring_up.h"
#include "bring_up/local_home.h"
#include "bring_up/connection_gate.h"
#include "live/live_address.h"
#include "main/configuration.h"
#include "places/state_files.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "records/place_records.h"
#include "shell/home_move.h"
#include "shell/local_server_status.h"
#include "shell/shell_state.h"
#include "shell_app.h"

namespace qm::shell::testing {
namespace {

using framework::ConfirmDialog;
using framework::DialogAnswer;
using framework::DialogKind;
using framework::MessageDialog;
using framework::OpenFileDialog;
using framework::SaveFileDialog;
using records::LocalState;
using records::ServerList;
using namespace std::chrono_literals;

enum class Via { runtime, developer };

const std::string standin_dir = std::string(QM_SOURCE_DIR) + "/stand-ins/runtime";
const std::string has_data_refusal = "这台电脑上的家里已经有数据";

// ASSERT_EQ leaves only this function, so a failed command marks the test as failed while the
// caller carries on with its next line.
void run_or_fail(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// States are compared as the text their file would hold, which spares the tests a field-by-field
// comparison and shows both texts when they differ.
std::string local_state_text(const LocalState& state) { return records::local_state_file_text(state); }

// A move blocks its own thread while it waits for the user, so the test thread has to play both
// the application's main thread and the user. begin() starts the move on `mover`; await() pumps
// the main thread until a dialog is open; answer() lets the move go on; finished() pumps until the
// move has returned and joins it. Separately, the gate members count the bring-ups a move asks for
// without letting them run.
struct HomeMoveTest : ::testing::Test {
    ShellApp shell;
    fs::path faults_file;  // the stand-in's fault switches, beside the program it runs
    std::thread mover;
    // Written by the mover and read by the test thread, hence atomic. A test that runs several
    // moves must set it back to false before each begin(): left true, finished() would stop
    // pumping at once and block in join() while the move still needs the main thread.
    std::atomic<bool> moved{false};

    // The application with the stand-in installed. The public build starts
    // with a placeholder runtime, which the stand-in then replaces.
    void start(std::string identifier = std::string(main::dev_identifier), Via via = Via::runtime) {
        shell.start(std::move(identifier));
        if (via == Via::runtime) {
            run_or_fail(standin_dir + "/install-as-runtime '" + shell.resource_dir().string() + "' > /dev/null");
            faults_file = shell.resource_dir() / "runtime" / "standin-faults.json";
        } else {
            // The developer backend runs from a copy under the test's own root, so the fault file
            // beside the program is written there and not into the source tree.
            const fs::path copy = shell.root / "dev-backend";
            run_or_fail(standin_dir + "/install-as-dev '" + shell.state_dir().string() + "' --copy '" + copy.string() +
                        "' --web '" + shell.resource_dir().string() + "' > /dev/null");
            faults_file = copy / "standin-faults.json";
        }
    }
    // Call it after start(), which sets `faults_file`; before that the path is empty.
    void faults(const std::string& json) { qm::testing::write_file(faults_file, json); }

    // The order matters. The move's thread ends first, since it may still ask for a bring-up; then
    // the bring-ups waiting at the gate are let go and waited for; only then is the home ended,
    // and the last check looks for children left over from all of it.
    void TearDown() override {
        // Still joinable only when the test stopped early or finished() ran out of time.
        // Destroying a joinable std::thread would terminate the whole test program.
        if (mover.joinable()) {
            // A move left waiting on the user is cancelled so that its thread ends.
            (void)shell.driver.pump_until(
                [&] {
                    // Answered inside the loop and not once, because a declined dialog can be
                    // followed by another, such as a message, that also waits for its button.
                    if (shell.driver.open_dialog_count() > 0) shell.driver.answer_dialog({});
                    return moved.load();
                },
                30s);
            mover.join();
        }
        drop_bring_ups();
        shell.end_home();
        EXPECT_TRUE(qm::testing::children_of_self().empty()) << "a child was left behind";
    }

    fs::path home() const { return shell.data_dir() / "home"; }

    // A sub-command run as the verbs run it, with the home claimed: never
    // beside the launch's settle of the data folder.
    std::expected<records::Value, SubcommandError> run_subcommand(const std::vector<std::string>& args) {
        auto claimed = bring_up::claim_home_for_work(*shell.app, bring_up::HomeWork::export_home);
        if (!claimed) {
            // ADD_FAILURE and not an ASSERT, which cannot be used in a function that returns a
            // value. The error returned afterwards lets the caller's own checks run without
            // touching a missing reply.
            ADD_FAILURE() << "the home could not be claimed: " << claimed.error().text;
            return std::unexpected(SubcommandError{SubcommandErrorKind::not_done});
        }
        claimed->keep_stopped();
        return run_runtime_subcommand(*shell.app, args);
    }
    void make_home(const std::string& note = "from here") const {
        // The `.quillmar` folder is what makes this a home that can be moved: the export test that
        // creates only `home/notes` is told there is no home yet.
        fs::create_directories(home() / ".quillmar");
        qm::testing::write_file(home() / "notes" / "a.txt", note);
    }

    // While the test watches, it holds ConnectionGate: each bring-up the move
    // asks for waits at the gate, where bring_ups() counts it. Then either
    // let_bring_ups_run() lets them bring the home up for real, or
    // drop_bring_ups() poisons the gate on its way out, so that they end at
    // once without touching anything (as in the rest of that test).
    struct GateHold {
        // The lock is taken while the object is built and lives as long as it does, so destroying
        // the GateHold is what opens the gate. How it is destroyed decides what the waiting
        // bring-ups find: a plain reset() leaves the lock in order, destruction during an
        // exception poisons it.
        explicit GateHold(bring_up::ConnectionGate& gate) : held(gate.gate.lock()) {}
        platform::PoisonLock<std::monostate>::Guard held;
    };
    std::unique_ptr<GateHold> gate_hold;
    std::uint64_t sessions_before = 0;

    void watch_bring_ups() {
        // An earlier hold has to go first: its bring-ups wait at the gate, so the count below
        // could not fall to zero while it is held.
        drop_bring_ups();
        // Earlier bring-ups end first, so that the count is this move's alone.
        ASSERT_TRUE(shell.driver.pump_until([] { return bring_up::backend_threads_running() == 0; }, 60s));
        // Read once earlier bring-ups are over and before the gate is taken, so that sessions they
        // started are not counted against this move.
        sessions_before = shell.app->state<live::LiveAddress>().sessions->load();
        gate_hold = std::make_unique<GateHold>(shell.app->state<bring_up::ConnectionGate>());
    }
    // Counts the threads still running. It equals the number of bring-ups asked for only while the
    // gate is held, because none of them can finish then; read it before the gate is let go.
    std::size_t bring_ups() const { return bring_up::backend_threads_running(); }
    bool bring_ups_ended() {
        return shell.driver.pump_until([] { return bring_up::backend_threads_running() == 0; }, 60s);
    }
    // Each bring-up asked for shows the home in the live window (the open-live
    // flag), which starts a live session.
    void let_bring_ups_run() {
        ASSERT_TRUE(gate_hold);
        // Taken before the gate opens, since the thread count is back at zero once they have
        // ended. With one bring-up waiting, `asked` is 1 and the session counter must have grown
        // by exactly 1.
        const std::size_t asked = bring_ups();
        gate_hold.reset();
        ASSERT_TRUE(bring_ups_ended());
        EXPECT_EQ(shell.app->state<live::LiveAddress>().sessions->load() - sessions_before, asked)
            << "each bring-up asked for shows the home";
    }
    void drop_bring_ups() {
        // Does nothing without a hold, so watch_bring_ups() and TearDown() can call it whatever
        // the test did before.
        if (!gate_hold) return;
        ::testing::internal::CaptureStderr();
        try {
            // Moving the hold into a local of the try block makes the throw destroy it while the
            // stack unwinds, which is what poisons the lock. Resetting `gate_hold` directly would
            // open the gate in good order, and the bring-ups would start the home for real.
            const auto held = std::move(gate_hold);
            throw std::runtime_error("the test lets no bring-up run");
        } catch (const std::runtime_error&) {
        }
        // Waited for while standard error is still captured, so that what the ending threads write
        // there is discarded with the rest. It also leaves no thread behind for the next watch to
        // count.
        EXPECT_TRUE(bring_ups_ended());
        (void)::testing::internal::GetCapturedStderr();
    }

    // A real child in Backend's place, to see whether a move stops it.
    void store_sleeping_child() {
        // Nothing here ends the sleep. The fixture expects no child to remain after end_home(), so
        // a test that leaves it stored relies on the home's end to stop it.
        platform::Command command("/bin/sleep");
        command.arg("60").stdin_to(platform::Stdio::null());
        auto child = platform::spawn(command);
        ASSERT_TRUE(child.has_value()) << child.error();
        // Read into a variable first: the child is moved in the same call that needs its pid for
        // the deadline, and the order in which arguments are evaluated is not fixed.
        const auto pid = static_cast<std::uint32_t>(child->id());
        auto stored = backend::backend_store_child(shell.app->state<backend::Backend>(), std::move(*child),
                                                   backend::start_deadline("", pid, 4100, shell.app->clock()));
        ASSERT_TRUE(stored.has_value()) << stored.error();
    }
    // Backend's child is behind a lock because other threads change it too. The guard is held
    // while the optional is looked at.
    bool child_stored() const {
        auto child = shell.app->state<backend::Backend>().child.lock();
        return child->has_value();
    }

    std::vector<std::string> phases() const { return shell.phases(); }
    bool wait_for_phase(const std::string& phase) { return shell.wait_for_phase(phase); }

    // The real bring-up, showing the home in the live window; the welcome
    // window of the first start is then closed, as after a start-up that
    // went straight to the local home.
    void bring_home_up() {
        fs::create_directories(home());  // an installed home has its folder
        bring_up::spawn_backend_thread(*shell.app, true);
        ASSERT_TRUE(wait_for_phase("running")) << ::testing::PrintToString(phases());
        // The phase can be reported before the window exists, so the window is waited for
        // separately. The welcome window is closed after that, which leaves the live window as the
        // only one, as the export test requires.
        ASSERT_TRUE(shell.driver.pump_until([&] { return shell.driver.window("live").has_value(); }));
        shell.driver.close_window("welcome");
        shell.driver.pump();
    }

    // Reads the files again on each call, so a test sees what a move really saved and not what the
    // application holds in memory.
    LocalState saved_state() const { return places::load_local_state(shell.state_dir(), shell.data_dir()); }
    void save_state(const LocalState& state) const {
        ASSERT_TRUE(places::save_local_state(shell.state_dir(), state).has_value());
    }

    // Runs a move on its own thread, as the menu does.
    void begin(void (*move)(const App&)) {
        // `move` is captured by value because begin() returns while the thread is still running.
        // Assigning to a `mover` that was not joined would terminate the program, so finished()
        // has to succeed before the next begin().
        mover = std::thread([this, move] {
            move(*shell.app);
            moved = true;
        });
    }
    // Pumps while it waits, since the move needs the main thread for its dialogs and windows. On a
    // timeout the thread is left joinable, and TearDown() then cancels what it is waiting for.
    bool finished() {
        const bool done = shell.driver.pump_until([&] { return moved.load(); }, 30s);
        if (done) mover.join();
        return done;
    }

    // The dialog the move shows now; fails the test when it is of another kind.
    template <class D>
    D await() {
        EXPECT_TRUE(shell.driver.pump_until([&] { return shell.driver.open_dialog_count() > 0; }, 30s))
            << "no dialog came";
        // The list keeps dialogs that were already answered, so the one open now is its last
        // entry. Tests use the length of the same list to prove that no further dialog was shown.
        const auto shown = shell.driver.dialogs_shown();
        const D* dialog = shown.empty() ? nullptr : std::get_if<D>(&shown.back());
        if (!dialog) {
            ADD_FAILURE() << "another dialog than expected, or none (" << shown.size() << " shown)";
            // An empty dialog lets the caller's comparisons fail in the usual way, where reading
            // through the null pointer would crash the program.
            return D{};
        }
        return *dialog;
    }
    // Without `confirmed` this is the user cancelling. For a file dialog the path carries the
    // choice; the confirmations and messages need none.
    void answer(bool confirmed, std::optional<fs::path> path = std::nullopt) {
        shell.driver.answer_dialog(DialogAnswer{.confirmed = confirmed, .path = std::move(path)});
    }
    // A message dialog: checks it and presses its button.
    void expect_message(DialogKind kind, const std::string& title, const std::string& text) {
        // The dialog is checked before it is answered, because the answer releases the move's
        // thread, which may then open the next dialog or end.
        const auto shown = await<MessageDialog>();
        EXPECT_EQ(shown.kind, kind);
        EXPECT_EQ(shown.title, title);
        EXPECT_EQ(shown.message, text);
        answer(true);
    }
    void expect_confirm(const std::string& title, const std::string& text, const std::string& ok, bool choose) {
        const auto shown = await<ConfirmDialog>();
        EXPECT_EQ(shown.kind, DialogKind::warning);
        EXPECT_EQ(shown.title, title);
        EXPECT_EQ(shown.message, text);
        EXPECT_EQ(shown.ok_label, ok);
        EXPECT_EQ(shown.cancel_label, "取消");
        answer(choose);
    }
    static void expect_package_filter(const std::vector<framework::FileFilter>& filters) {
        // An ASSERT, so that the lines below do not index an empty list. The extension expected is
        // the last suffix alone, \"gz\", although the packages are named `.tar.gz`.
        ASSERT_EQ(filters.size(), 1u);
        EXPECT_EQ(filters[0].name, "Quillmar 搬家包");
        EXPECT_EQ(filters[0].extensions, std::vector<std::string>{"gz"});
    }

    // A moving package made by the stand-in from a home of another computer
    // that holds `note`.
    fs::path package_from_elsewhere(const std::string& note) {
        // Kept outside the data folder, so that making the package leaves this computer's own home
        // untouched or absent, as the test wants it.
        const fs::path there = shell.root / "elsewhere" / "home";
        fs::create_directories(there / ".quillmar");
        qm::testing::write_file(there / "notes" / "a.txt", note);
        const fs::path package = shell.root / "quillmar-home-1.tar.gz";
        // The runtime exports the home it is run in, so the shell changes into that folder first.
        // Only the shell started for this command moves; the test's own working folder stays as it
        // was. For the same reason the package is named by its full path.
        run_or_fail("cd '" + there.string() + "' && " + standin_dir + "/peldacode-runtime home-export '" +
                    package.string() + "' --move > /dev/null");
        return package;
    }
};

const std::string export_question =
    "把这台电脑上的家导出成一个搬家包，在新的地方导入。\n\n导出后这里不再启动它（同一个空间不能在两处同时接活）；"
    "这里的数据挪到旁边留着，不删。手机、AI 应用到新家要重新连，模型要重新填。";
const std::string replace_question = "这台电脑上的家里已经有数据。要用搬家包替换吗？原来的会挪到旁边留着，不删。";

// `menu` is the name of the application's menu, which differs between the builds: 开发版 for the
// development identifier, 工作区 for the public one.
std::string import_done_text(const std::string& menu) {
    return "聊天、记忆、agent 和成员都搬过来了。手机、AI 应用要重新连；模型在「" + menu + " → 模型连接…」重新填。";
}

// ---------------------------------------------------------------- the clock

TEST(UnixSecondsText, WholeSecondsOfTheApplicationsClockAndZeroBeforeTheEpoch) {
    struct Case {
        std::int64_t unix_ms;
        std::string text;
    };
    // Milliseconds are cut and not rounded: 1'700'000'000'999 gives 1700000000, and 999 gives 0.
    // Division alone would turn -1'500 into -1, so the last row shows that times before the epoch
    // are held at 0.
    const Case cases[] = {
        {1'700'000'000'999, "1700000000"},
        {1'000, "1"},
        {999, "0"},
        {0, "0"},
        {-1'500, "0"},
    };
    // The test keeps its own pointer to the clock it gives the application, so each set_unix_ms()
    // below is seen by the next call.
    auto clock = std::make_shared<platform::FakeClock>();
    ShellApp shell{clock};
    shell.start();
    for (const auto& c : cases) {
        clock->set_unix_ms(c.unix_ms);
        EXPECT_EQ(unix_seconds_text(*shell.app), c.text) << c.unix_ms;
    }
}

// ------------------------------------------------- running a sub-command

// The reply is the last non-blank line of the output; the stand-in prints
// exactly what the fault switch says (and exits as told).
TEST_F(HomeMoveTest, ReadsTheReplyFromTheLastNonBlankLine) {
    start();
    struct Case {
        std::string output;
        std::optional<int> exit;
        std::string expected;  // "ok" or the error text
        bool home_has_data = false;
    };
    // Three outcomes are told apart. A last line that is not complete JSON, or no line at all,
    // means there was no result. Valid JSON whose `ok` is not the boolean true means not done:
    // \"true\", 1 and the array `[true]` all land here, with the runtime's own error text shown
    // when it is a string (7 is not). With `ok` true the reply counts, even when the process exits
    // with 3.
    const Case cases[] = {
        {"正在导出\n已导出 3 个文件\n{\"ok\": true, \"error\": \"\"}\n", {}, "ok"},
        {"log\n{\"ok\": true}\n\n  \t\n", {}, "ok"},
        {"log\r\n{\"ok\": true}\r\n", {}, "ok"},
        {"log\n{\"ok\": true}", {}, "ok"},
        {"{\"ok\": true}\n", 3, "ok"},
        {"{\"ok\": true}\nBye\n", {}, "后端没有给出结果"},
        {"{\"ok\": true}\n{\"ok\": tru\n", {}, "后端没有给出结果"},
        {"", {}, "后端没有给出结果"},
        {"\n \n", {}, "后端没有给出结果"},
        {"{\"ok\": false}\n", {}, "没有完成"},
        {"{\"ok\": \"true\"}\n", {}, "没有完成"},
        {"{\"ok\": 1, \"error\": 7}\n", {}, "没有完成"},
        {"[true]\n", {}, "没有完成"},
        {"{\"ok\": false, \"error\": \"磁盘满了\"}\n", {}, "磁盘满了"},
        {"{\"error\": \"没有权限\"}\n", 1, "没有权限"},
        // Only the runtime's refusal of a home that holds data lets the import offer to replace it.
        {"{\"ok\": false, \"error\": \"" + has_data_refusal + "\"}\n", 1, has_data_refusal, true},
        {"已经有数据\n{\"ok\": false}\n", {}, "没有完成"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so an exit code set for one row is absent from the switches of
        // the next.
        nlohmann::json switches = {{"home_export_output", c.output}};
        if (c.exit) switches["home_export_exit"] = *c.exit;
        faults(switches.dump());
        const auto reply = run_subcommand({"home-export", "/tmp/p.tar.gz", "--move"});
        EXPECT_EQ(reply.has_value() ? "ok" : subcommand_error_text(reply.error()), c.expected)
            << ::testing::PrintToString(c.output);
        // has_value() is tested first because error() may not be read from a reply that succeeded.
        EXPECT_EQ(!reply.has_value() && reply.error().kind == SubcommandErrorKind::home_has_data, c.home_has_data)
            << ::testing::PrintToString(c.output);
    }
}

TEST_F(HomeMoveTest, AnswersTheWholeReplyObjectOnSuccess) {
    start();
    // The key `ok` comes twice, so this also shows that a repeated key does not make the reply
    // unreadable. `files` must survive next to it, since the caller gets the object and not just
    // success.
    faults(R"({"home_export_output": "{\"ok\": true, \"files\": 3, \"ok\": true}\n"})");
    const auto reply = run_subcommand({"home-export", "/tmp/p.tar.gz"});
    ASSERT_TRUE(reply.has_value()) << subcommand_error_text(reply.error());
    ASSERT_NE(reply->find("files"), nullptr);
    EXPECT_EQ(reply->find("files")->as_unsigned(), 3u);
}

// The runtime leaves a helper in its group that holds its output open and
// never ends by itself: the reply is read once the runtime has ended, and the
// helper goes with it.
TEST_F(HomeMoveTest, ASubcommandAnswersWhenItEndsWhateverItLeftRunning) {
    start();
    const fs::path helper_pids = shell.root / "helpers.pids";
    struct Case {
        const char* what;
        nlohmann::json switches;
        std::vector<std::string> args;
        std::string expected;  // "ok" or the error text
    };
    // The helper must not hold up or change the answer whether the sub-command succeeds, fails in
    // silence or gives a reason, so each of these ends gets a row.
    const Case cases[] = {
        {"export with its reply", {{"home_export_output", "正在导出\n{\"ok\": true, \"error\": \"\"}\n"}},
         {"home-export", "/tmp/p.tar.gz", "--move"}, "ok"},
        {"export that fails without a word", {{"home_export_output", ""}, {"home_export_exit", 1}},
         {"home-export", "/tmp/p.tar.gz", "--move"}, "后端没有给出结果"},
        {"import refused", {{"home_import_error", has_data_refusal}}, {"home-import", "/tmp/p.tar.gz"},
         has_data_refusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto switches = c.switches;
        switches["leave_helper"] = helper_pids.string();
        faults(switches.dump());
        const auto reply = run_subcommand(c.args);
        EXPECT_EQ(reply.has_value() ? "ok" : subcommand_error_text(reply.error()), c.expected);
        ASSERT_TRUE(fs::exists(helper_pids)) << "the stand-in started no helper";
        EXPECT_TRUE(qm::testing::kill_surviving_helpers(helper_pids).empty()) << "a helper was left behind";
    }
}

// A stand-in for the runtime that reports how it was run, after flooding
// both of its pipes: a reader that does not drain standard error, or keeps
// only the start of standard output, fails here.
constexpr std::string_view reporting_runtime = R"(#!/usr/bin/python3
import json, os, sys
mode = os.environ.get("HOME_MOVE_FIXTURE", "")
sys.stderr.write("warning: something\n" * 200000)
sys.stderr.flush()
if mode == "invalid-utf8":
    sys.stdout.buffer.write(b'log \xc3\n{"ok": false, "error": "bad \xff\xe4\xb8 byte"}\n')
    sys.exit(0)
if mode == "long-last-line":
    sys.stdout.write('{"ok": true}\n{"ok": true, "pad": "' + "x" * (3 << 20) + '"}\n')
    sys.exit(0)
for i in range(200000):
    print("progress", i)
names = ["PYTHONNOUSERSITE", "PYTHONHOME", "PYTHONPATH", "QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE"]
print(json.dumps({"ok": True, "argv": sys.argv[1:], "cwd": os.getcwd(), "stdin": sys.stdin.read(),
                  "env": {k: os.environ.get(k) for k in names}}))
)";

// The three variables are set in the test's own process before SetUp() starts the application, so
// a child would inherit them unless the code under test removes or replaces them. They are
// restored when the fixture is destroyed.
struct SubcommandRun : HomeMoveTest, ::testing::WithParamInterface<Via> {
    qm::testing::ScopedEnv python_home{"PYTHONHOME", std::string("/nowhere/python-home")};
    qm::testing::ScopedEnv python_path{"PYTHONPATH", std::string("/nowhere/python-path")};
    qm::testing::ScopedEnv settings{"QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE", std::string("/nowhere/model.env")};
    fs::path source = shell.root / "dev-source";

    void SetUp() override {
        shell.start();
        // The reporting script takes the place of the program that would be started: the bundled
        // executable in one case, the Python interpreter named in backend.json in the other. As
        // the interpreter it receives `-m src.runtime_entry` as ordinary arguments and reports
        // them back.
        const fs::path program = GetParam() == Via::runtime
                                     ? shell.resource_dir() / "runtime" / "peldacode-runtime.exe"
                                     : shell.root / "python";
        qm::testing::write_file(program, std::string(reporting_runtime));
        // The script is started directly through its `#!` line, which needs the execute
        // permission.
        fs::permissions(program, fs::perms::owner_all);
        if (GetParam() == Via::developer) {
            const nlohmann::json description = {
                {"python", program.string()}, {"source", source.string()}, {"env_file", "/nowhere/model.env"}};
            qm::testing::write_file(shell.state_dir() / "backend.json", description.dump());
        }
    }
};

TEST_P(SubcommandRun, RunsInTheHomeWithItsOwnEnvironmentAndNoInput) {
    // The folder is missing at first, yet the sub-command must report it as its working folder
    // below, so running one has to create it.
    ASSERT_FALSE(fs::exists(home()));
    // The blank in the package name shows that the arguments reach the program as separate words:
    // split by a shell, this one would arrive as two.
    const auto reply = run_subcommand({"home-import", "/tmp/a b.tar.gz", "--replace"});
    ASSERT_TRUE(reply.has_value()) << subcommand_error_text(reply.error());
    // An absent key reads as null, as the child's report leaves unset variables out.
    const auto at = [](const records::Value& v, std::string_view key) {
        const records::Value* found = v.find(key);
        return found ? *found : records::Value();
    };
    const records::Value& seen = *reply;

    std::vector<std::string> argv = {"home-import", "/tmp/a b.tar.gz", "--replace"};
    // The script reports its arguments without its own name, so the runtime shows three words and
    // the developer backend five, beginning with `-m`.
    if (GetParam() == Via::developer) argv.insert(argv.begin(), {"-m", "src.runtime_entry"});
    records::Value argv_seen = records::Value::array();
    for (const auto& word : argv) argv_seen.push(word);
    EXPECT_EQ(at(seen, "argv"), argv_seen);
    // The child reports its folder with symbolic links resolved, so the expected path has to be
    // resolved as well.
    EXPECT_EQ(at(seen, "cwd"), fs::canonical(home()).string());
    // The script reads its input to the end before it answers. An empty string therefore means
    // that the input was closed or empty from the start; an input left open would keep the
    // sub-command waiting.
    EXPECT_EQ(at(seen, "stdin"), "");
    const records::Value env = at(seen, "env");
    EXPECT_EQ(at(env, "PYTHONNOUSERSITE"), "1");
    EXPECT_EQ(at(env, "PYTHONHOME"), nullptr);
    // The bundled runtime must see neither the inherited module path nor the inherited settings
    // file. The developer backend does get both, with the values that backend.json gives: its
    // source folder in place of /nowhere/python-path, and its `env_file`.
    if (GetParam() == Via::runtime) {
        EXPECT_EQ(at(env, "PYTHONPATH"), nullptr);
        EXPECT_EQ(at(env, "QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE"), nullptr);
    } else {
        EXPECT_EQ(at(env, "PYTHONPATH"), source.string());
        EXPECT_EQ(at(env, "QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE"), "/nowhere/model.env");
    }
}

TEST_P(SubcommandRun, ReadsOutputAsUtf8AndNeverHalfALine) {
    struct Case {
        std::string mode;
        std::string expected;
    };
    // In the first row the error holds the bytes FF, then E4 B8, the start of a three-byte
    // character that never ends. That makes two sequences, so two replacement characters. In the
    // second row the last line carries 3 MiB of padding (3 << 20 bytes), and the complete
    // `{\"ok\": true}` on the line before it must not be taken in its place.
    const Case cases[] = {
        // Each ill-formed sequence becomes one U+FFFD.
        {"invalid-utf8", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
        // A last line longer than what is kept is not read from its tail.
        {"long-last-line", "后端没有给出结果"},
    };
    for (const auto& c : cases) {
        qm::testing::ScopedEnv mode("HOME_MOVE_FIXTURE", c.mode);
        const auto reply = run_subcommand({"home-export", "/tmp/p.tar.gz"});
        EXPECT_EQ(reply.has_value() ? "ok" : subcommand_error_text(reply.error()), c.expected) << c.mode;
    }
}

// The suffix becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores and needs each one to be different.
INSTANTIATE_TEST_SUITE_P(BothBackends, SubcommandRun, ::testing::Values(Via::runtime, Via::developer),
                         [](const auto& info) { return info.param == Via::runtime ? "Runtime" : "Developer"; });

TEST_F(HomeMoveTest, NamesWhyTheRuntimeCouldNotRun) {
    shell.start();
    struct Case {
        std::optional<std::string> backend_json;
        std::string expected_start;
    };
    // The order counts: backend.json stays once written, so the row without it has to come first.
    // The relative path is refused before anything is run, while the absolute one gets as far as
    // the system's answer that there is no such file.
    const Case cases[] = {
        {std::nullopt, "这个安装包里没有本机服务"},
        {R"({"python": "python3", "source": "/src"})", "backend.json 的 python 必须是绝对路径"},
        {R"({"python": "/nowhere/python3", "source": "/src"})", "后端没能运行：No such file or directory"},
    };
    for (const auto& c : cases) {
        if (c.backend_json) qm::testing::write_file(shell.state_dir() / "backend.json", *c.backend_json);
        const auto reply = run_subcommand({"home-export", "/tmp/p.tar.gz"});
        ASSERT_FALSE(reply.has_value());
        const std::string text = subcommand_error_text(reply.error());
        // Only the start is compared, which leaves room for details after it.
        EXPECT_TRUE(text.starts_with(c.expected_start)) << text;
    }
}

// ---------------------------------------------------------------- export

TEST_F(HomeMoveTest, ExportWithoutAHomeSaysSoAndStopsNothing) {
    start();
    fs::create_directories(home() / "notes");  // a folder, but never a started home
    store_sleeping_child();
    begin(export_home_package);
    expect_message(DialogKind::error, "搬家", "这台电脑上还没有可以搬的家。");
    ASSERT_TRUE(finished());
    EXPECT_EQ(shell.driver.dialogs_shown().size(), 1u);
    EXPECT_TRUE(child_stored());
    // Not a single status was sent, so the check for a home comes before anything is stopped or
    // announced.
    EXPECT_TRUE(phases().empty());
}

TEST_F(HomeMoveTest, ExportLeftBeforeItStartsChangesNothing) {
    start();
    make_home();
    store_sleeping_child();
    // Declining the confirmation, then cancelling the file choice.
    for (const bool confirm : {false, true}) {
        moved = false;
        begin(export_home_package);
        expect_confirm("搬家", export_question, "导出并停用这里", confirm);
        if (confirm) {
            const auto save = await<SaveFileDialog>();
            expect_package_filter(save.filters);
            // The number has no leading zero and cannot be 0, as it would be for a clock at or
            // before the epoch. The test runs on the real clock, so the exact seconds are not
            // known here.
            EXPECT_TRUE(std::regex_match(save.file_name, std::regex(R"(quillmar-home-[1-9][0-9]*\.tar\.gz)")))
                << save.file_name;
            answer(false);
        }
        ASSERT_TRUE(finished());
    }
    EXPECT_TRUE(child_stored());
    EXPECT_TRUE(phases().empty());
    EXPECT_TRUE(fs::exists(home() / "notes" / "a.txt"));
    EXPECT_FALSE(fs::exists(shell.state_dir() / "local-server.json"));
}

struct Build {
    std::string identifier;
    Via via;
    std::string menu;
    // GoogleTest finds this function through the type's namespace and uses it to name the
    // parameter when a test fails.
    friend void PrintTo(const Build& build, std::ostream* out) {
        *out << build.identifier << (build.via == Via::runtime ? " with the runtime" : " with the developer backend");
    }
};

struct MoveInEachBuild : HomeMoveTest, ::testing::WithParamInterface<Build> {};

// The whole export from a running home shown in the live window, the only
// window open.
TEST_P(MoveInEachBuild, ExportWritesThePackageAndRetiresTheHomeHere) {
    start(GetParam().identifier, GetParam().via);
    // The fields that describe the home here are given values so that their loss shows: `nightly`,
    // `copy_to`, `public_url` and `reach_port` must be back at their defaults after the export,
    // while the owner's name and address are kept.
    LocalState before;
    before.installed = true;
    before.run = true;
    before.nightly = false;
    before.copy_to = (shell.root / "copies").string();
    before.owner_name = "Ada";
    before.owner_email = "ada@example.com";
    before.public_url = "https://home.tail1234.ts.net";
    before.reach_port = 8443;
    save_state(before);
    ASSERT_TRUE(places::store_server_list(shell.state_dir(), ServerList{{}, {"https://other.example"}}));
    bring_home_up();
    const std::string local_url = *saved_state().url;
    // The bring-up made the local home the current server. The export must undo exactly that:
    // afterwards no server is current, and the other entry is still in the list.
    ASSERT_EQ(places::load_server_list(shell.state_dir()).current, local_url);
    ASSERT_EQ(shell.driver.window_labels(), std::vector<std::string>{"live"});
    // The bring-up has reported phases of its own, so the count taken here marks where those of
    // the export begin.
    const std::size_t statuses_before = phases().size();

    spawn_home_export(*shell.app);
    expect_confirm("搬家", export_question, "导出并停用这里", true);
    // The home must still be running after the confirmation, because the user can yet cancel the
    // choice of a file.
    ASSERT_TRUE(child_stored()) << "stopped before the user chose the package";
    (void)await<SaveFileDialog>();
    const fs::path package = shell.root / "out" / "my home.tar.gz";
    fs::create_directories(package.parent_path());
    answer(true, package);

    const auto done = await<MessageDialog>();
    fs::path moved_to;
    // The folder's name ends in the seconds of the real clock, so the test looks it up by its
    // prefix.
    for (const auto& entry : fs::directory_iterator(shell.data_dir()))
        if (entry.path().filename().string().starts_with("moved-")) moved_to = entry.path();
    ASSERT_FALSE(moved_to.empty());
    EXPECT_EQ(done.kind, DialogKind::info);
    EXPECT_EQ(done.title, "搬家");
    EXPECT_EQ(done.message, "搬家包在 " + package.string() + "。\n\n在新的地方打开 Quillmar，用菜单「" +
                                GetParam().menu + " → 从搬家包导入…」导入它。这里的数据留在 " + moved_to.string() +
                                "。");
    // By the time the user reads it, the home is retired.
    EXPECT_FALSE(child_stored());
    EXPECT_FALSE(shell.driver.window("live").has_value());
    const auto seen = phases();
    // Stopped for the export, off once it is done, and the export's end.
    EXPECT_EQ(std::vector<std::string>(seen.begin() + statuses_before, seen.end()),
              (std::vector<std::string>{"stopped", "off", "off"}));
    EXPECT_TRUE(fs::is_regular_file(package));
    EXPECT_GT(fs::file_size(package), 0u);
    EXPECT_FALSE(fs::exists(home()));
    EXPECT_TRUE(fs::is_directory(moved_to / "home" / ".quillmar"));

    LocalState after;
    after.erased = moved_to.string();
    after.owner_name = "Ada";
    after.owner_email = "ada@example.com";
    EXPECT_EQ(local_state_text(saved_state()), local_state_text(after));
    EXPECT_EQ(places::load_server_list(shell.state_dir()), (ServerList{std::nullopt, {"https://other.example"}}));

    answer(true);
    ASSERT_TRUE(shell.driver.pump_until([&] { return shell.driver.window("welcome").has_value(); }));
    EXPECT_TRUE(shell.driver.window("welcome")->visible);
    // The live window was the only one open and has been closed by the export; the application
    // must not have ended with it.
    EXPECT_FALSE(shell.driver.exited());
}

// The whole import on a computer without a home of its own, which then
// serves the imported one.
TEST_P(MoveInEachBuild, ImportBringsThePackagedHomeUp) {
    start(GetParam().identifier, GetParam().via);
    const fs::path package = package_from_elsewhere("from elsewhere");
    LocalState before;
    before.held = true;
    // A time long past on the millisecond clock. The import has to clear the hold altogether, both
    // `held` and `held_until`, and not just let it run out.
    before.held_until = 5;
    before.nightly = false;
    before.erased = "/old/moved-1";
    before.owner_name = "Ada";
    save_state(before);
    ASSERT_TRUE(shell.driver.window("welcome").has_value());

    spawn_home_import(*shell.app);
    const auto choose = await<OpenFileDialog>();
    expect_package_filter(choose.filters);
    answer(true, package);

    const auto done = await<MessageDialog>();
    EXPECT_EQ(done.kind, DialogKind::info);
    EXPECT_EQ(done.title, "导入好了");
    EXPECT_EQ(done.message, import_done_text(GetParam().menu));
    EXPECT_EQ(qm::testing::read_file(home() / "notes" / "a.txt"), "from elsewhere");
    // Hidden but still there: window() must return a value for this line to work.
    EXPECT_FALSE(shell.driver.window("welcome")->visible);
    answer(true);

    ASSERT_TRUE(wait_for_phase("running")) << ::testing::PrintToString(phases());
    ASSERT_TRUE(shell.driver.pump_until([&] { return shell.driver.window("live").has_value(); }));
    // The import's end comes before the start that follows it.
    EXPECT_EQ(phases(), (std::vector<std::string>{"stopped", "stopped", "starting", "running"}));
    LocalState after = before;
    after.installed = true;
    after.run = true;
    after.held = false;
    after.held_until.reset();
    after.erased.reset();
    // Copied from the saved state because the port is chosen during the bring-up. The comparison
    // of the texts therefore says nothing about the address, which the two checks after it cover.
    after.url = saved_state().url;  // the bring-up's address of the home
    EXPECT_EQ(local_state_text(saved_state()), local_state_text(after));
    ASSERT_TRUE(after.url.has_value());
    EXPECT_TRUE(shell.driver.window("live")->url.starts_with(*after.url + "/api/auth/handover/"));
}

INSTANTIATE_TEST_SUITE_P(Builds, MoveInEachBuild,
                         ::testing::Values(Build{std::string(main::dev_identifier), Via::runtime, "开发版"},
                                           Build{std::string(main::dev_identifier), Via::developer, "开发版"},
                                           Build{std::string(main::public_identifier), Via::runtime, "工作区"}),
                         [](const auto& info) {
                             // The menu's name serves to tell the builds apart, as the names
                             // themselves are not allowed in a test's name. The three rows become
                             // DevRuntime, DevDeveloper and PublicRuntime.
                             return std::string(info.param.menu == "工作区" ? "Public" : "Dev") +
                                    (info.param.via == Via::runtime ? "Runtime" : "Developer");
                         });

TEST_F(HomeMoveTest, FailedExportRestartsOnlyAHomeThatWasRunning) {
    start();
    make_home();
    faults(R"({"home_export_error": "磁盘满了"})");
    using bring_up::HomePhase;
    for (const HomePhase phase : {HomePhase::running, HomePhase::stopped, HomePhase::failing}) {
        watch_bring_ups();
        // No backend is started here: the phase alone tells the move whether the home was running.
        // So the running row must ask for one bring-up, and the stopped and failing rows for none.
        bring_up::set_home_phase(*shell.app, phase);
        moved = false;
        begin(export_home_package);
        expect_confirm("搬家", export_question, "导出并停用这里", true);
        (void)await<SaveFileDialog>();
        answer(true, shell.root / "p.tar.gz");
        expect_message(DialogKind::error, "搬家没有完成", "磁盘满了");
        ASSERT_TRUE(finished());
        EXPECT_EQ(bring_ups(), phase == HomePhase::running ? 1u : 0u) << places::phase_word(phase);
        // Even in the running row the last phase is still \"stopped\", because the bring-up that
        // was asked for is waiting at the gate.
        EXPECT_EQ(phases().back(), "stopped");
        drop_bring_ups();
    }
    EXPECT_TRUE(fs::exists(home() / "notes" / "a.txt"));
    EXPECT_FALSE(fs::exists(shell.state_dir() / "local-server.json"));
    for (const auto& entry : fs::directory_iterator(shell.data_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("moved-")) << entry.path();
}

// The package name and the folder the home moves to read the clock apart;
// when the home cannot be moved aside, the export still completes and the
// final message leaves out where the data stays.
TEST_F(HomeMoveTest, ExportCompletesWhenTheHomeCannotBeMovedAside) {
    // A fixed time makes both names below predictable. The clock has to be in place before
    // start(), which builds the application around it.
    auto app_clock = std::make_shared<platform::FakeClock>(platform::FakeClock::SleepMode::advance, 1'700'000'000'000);
    platform::FakeClock& clock = *app_clock;
    shell.clock = app_clock;
    start();
    make_home();
    // The folder the home will want: 1'700'000'000 seconds when the package is named plus the 5
    // seconds added before the choice is answered. It already holds a `home` that is not empty, so
    // the move aside must fail and leave that content alone.
    const fs::path moved_to = shell.data_dir() / "moved-1700000005";
    qm::testing::write_file(moved_to / "home" / "older", "taken");

    begin(export_home_package);
    expect_confirm("搬家", export_question, "导出并停用这里", true);
    EXPECT_EQ(await<SaveFileDialog>().file_name, "quillmar-home-1700000000.tar.gz");
    // Advanced while the file dialog is open: the package name has been read from the clock by
    // now, the folder's name not yet.
    clock.advance(5s);
    const fs::path package = shell.root / "p.tar.gz";
    answer(true, package);
    expect_message(DialogKind::info, "搬家",
                   "搬家包在 " + package.string() + "。\n\n在新的地方打开 Quillmar，用菜单「开发版 → 从搬家包导入…」导入它。");
    ASSERT_TRUE(finished());

    EXPECT_TRUE(fs::is_regular_file(package));
    EXPECT_TRUE(fs::exists(home() / "notes" / "a.txt"));
    EXPECT_EQ(qm::testing::read_file(moved_to / "home" / "older"), "taken");
    // The folder is recorded and the home counts as no longer installed even though its data
    // stayed in place.
    EXPECT_EQ(saved_state().erased, moved_to.string());
    EXPECT_FALSE(saved_state().installed);
    EXPECT_EQ(phases(), (std::vector<std::string>{"stopped", "off", "off"}));
}

// ---------------------------------------------------------------- import

TEST_F(HomeMoveTest, ImportWithoutAChosenPackageChangesNothing) {
    start();
    store_sleeping_child();
    bring_up::set_home_phase(*shell.app, bring_up::HomePhase::running);
    begin(import_home_package);
    (void)await<OpenFileDialog>();
    answer(false);
    ASSERT_TRUE(finished());
    EXPECT_TRUE(child_stored());
    // The one phase is the test's own set_home_phase(); the cancelled import added none.
    EXPECT_EQ(phases(), std::vector<std::string>{"running"});
    EXPECT_EQ(shell.driver.dialogs_shown().size(), 1u);
}

// Declining to replace the home here ends the import without a message;
// the home comes back only when its saved state says it should run now.
TEST_F(HomeMoveTest, DeclinedReplacementRestartsOnlyAHomeThatShouldRun) {
    shell.clock = std::make_shared<platform::FakeClock>(platform::FakeClock::SleepMode::advance, 1'700'000'000'000);
    start();
    make_home();
    faults(nlohmann::json{{"home_import_error", has_data_refusal}}.dump());
    struct Case {
        bool installed, run, held;
        std::optional<std::uint64_t> held_until;
        bool restarted;
    };
    // The clock stands at 1'700'000'000'000. A hold that ends at exactly that moment is already
    // over and the home comes back; one that ends a millisecond later still counts, as does a hold
    // without an end. Without both `installed` and `run` the home stays down.
    const Case cases[] = {
        {true, true, false, std::nullopt, true},
        {true, true, true, std::nullopt, false},
        {true, true, true, 1'700'000'000'000, true},
        {true, true, true, 1'699'999'999'999, true},
        {true, true, true, 1'700'000'000'001, false},
        {true, false, false, std::nullopt, false},
        {false, true, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        LocalState state;
        state.installed = c.installed;
        state.run = c.run;
        state.held = c.held;
        state.held_until = c.held_until;
        save_state(state);
        watch_bring_ups();
        moved = false;
        const std::size_t dialogs_before = shell.driver.dialogs_shown().size();

        begin(import_home_package);
        (void)await<OpenFileDialog>();
        // This package is never made. The fault switch answers the import with the refusal, so the
        // file itself does not matter.
        answer(true, shell.root / "p.tar.gz");
        expect_confirm("导入搬家包", replace_question, "替换", false);
        ASSERT_TRUE(finished());
        const std::string row = ::testing::PrintToString(std::tuple(c.installed, c.run, c.held, c.held_until));
        // Two more dialogs, the file choice and the question. A third would be a message about the
        // declined replacement, which must not come.
        EXPECT_EQ(shell.driver.dialogs_shown().size(), dialogs_before + 2) << row;
        EXPECT_EQ(bring_ups(), c.restarted ? 1u : 0u) << row;
        EXPECT_EQ(phases().back(), "stopped") << row;
        EXPECT_EQ(local_state_text(saved_state()), local_state_text(state)) << row;
        drop_bring_ups();
    }
    EXPECT_EQ(qm::testing::read_file(home() / "notes" / "a.txt"), "from here");
}

TEST_F(HomeMoveTest, ConfirmedReplacementPutsTheOldHomeAside) {
    start();
    make_home("from here");
    const fs::path package = package_from_elsewhere("from elsewhere");
    LocalState before;
    before.installed = true;
    before.held = true;
    // Stays in the saved state to the end of the comparison below, because the bring-up that would
    // save the home's address is still held at the gate.
    before.url = "http://127.0.0.1:4100";
    before.erased = "/old/moved-1";
    save_state(before);
    ASSERT_TRUE(shell.driver.window("welcome")->visible);
    watch_bring_ups();

    begin(import_home_package);
    (void)await<OpenFileDialog>();
    answer(true, package);
    expect_confirm("导入搬家包", replace_question, "替换", true);
    expect_message(DialogKind::info, "导入好了", import_done_text("开发版"));
    ASSERT_TRUE(finished());

    EXPECT_EQ(qm::testing::read_file(home() / "notes" / "a.txt"), "from elsewhere");
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(shell.data_dir()))
        if (entry.path().filename().string().starts_with("replaced-"))
            aside.push_back(qm::testing::read_file(entry.path() / "notes" / "a.txt"));
    // Exactly one folder was put aside. The old home's files lie directly in `replaced-…`, unlike
    // an export, which keeps a `home` folder inside `moved-…`.
    EXPECT_EQ(aside, std::vector<std::string>{"from here"});
    LocalState after = before;
    after.run = true;
    after.held = false;
    after.erased.reset();
    EXPECT_EQ(local_state_text(saved_state()), local_state_text(after));
    EXPECT_EQ(bring_ups(), 1u);
    EXPECT_FALSE(shell.driver.window("welcome")->visible);
    // Both come from the import. The \"starting\" of the bring-up cannot appear before
    // let_bring_ups_run() below opens the gate.
    EXPECT_EQ(phases(), (std::vector<std::string>{"stopped", "stopped"}));
    let_bring_ups_run();
}

TEST_F(HomeMoveTest, FailedImportShowsWhyAndRestartsAHomeThatShouldRun) {
    start();
    make_home();
    const fs::path broken = shell.root / "broken.tar.gz";
    qm::testing::write_file(broken, "not a package");
    LocalState state;
    state.installed = true;
    state.run = true;
    save_state(state);
    watch_bring_ups();

    begin(import_home_package);
    (void)await<OpenFileDialog>();
    answer(true, broken);
    expect_message(DialogKind::error, "导入没有完成", "搬家包打不开或已损坏");
    ASSERT_TRUE(finished());
    EXPECT_EQ(bring_ups(), 1u);
    EXPECT_EQ(phases(), (std::vector<std::string>{"stopped", "stopped"}));
    // A failed import must leave the saved wish to run as it was, since that is what brings the
    // old home back.
    EXPECT_EQ(local_state_text(saved_state()), local_state_text(state));
    EXPECT_EQ(qm::testing::read_file(home() / "notes" / "a.txt"), "from here");
    let_bring_ups_run();
}

}  // namespace
}  // namespace qm::shell::testing

namespace qm::shell::testing {
namespace {

// Uses the menu's entry points and not begin(), because the turn is taken there. Without the
// fixture there is no TearDown() to cancel a waiting move, so the test itself has to answer each
// dialog and wait for the move to end.
TEST(HomeMoveTurns, ASecondMoveAskedForWhileOneRunsDoesNothing) {
    ShellApp shell;
    shell.start();
    // Gives the export a home to move, so that its first dialog is the confirmation and not the
    // message that there is none.
    fs::create_directories(shell.data_dir() / "home" / ".quillmar");
    spawn_home_export(*shell.app);
    spawn_home_import(*shell.app);
    spawn_home_export(*shell.app);
    ASSERT_TRUE(shell.driver.pump_until([&] { return shell.driver.open_dialog_count() == 1; }));
    shell.driver.answer_dialog({});  // the first move's confirmation, declined
    // The flag is what refuses a second move, so the next one may be asked for only after it has
    // gone back to false.
    ASSERT_TRUE(shell.driver.pump_until([&] { return !shell.app->state<ShellState>().move_running.load(); }));
    // Counted after the first move is over: the two calls made meanwhile were dropped and not
    // queued, or another dialog would have followed. The dialog's kind shows that the export,
    // asked for first, had the turn.
    EXPECT_EQ(shell.driver.dialogs_shown().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<framework::ConfirmDialog>(shell.driver.dialogs_shown()[0]));

    // Once it has ended, the next one is taken.
    spawn_home_import(*shell.app);
    ASSERT_TRUE(shell.driver.pump_until([&] { return shell.driver.open_dialog_count() == 1; }));
    EXPECT_TRUE(std::holds_alternative<framework::OpenFileDialog>(shell.driver.dialogs_shown().back()));
    shell.driver.answer_dialog({});
    ASSERT_TRUE(shell.driver.pump_until([&] { return !shell.app->state<ShellState>().move_running.load(); }));
}

}  // namespace
}  // namespace qm::shell::testing
