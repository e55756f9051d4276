// quillmar-dev started for real under Xvfb on a local home whose backend is
// the stand-in, which leaves a helper in its group and one in a session of
// its own. Its home page sends the live window to an outside address, which
// the program hands to the opener (the opener stand-in as xdg-open: it starts
// a program in a session of its own, as a launcher that detaches does). A
// signal that asks the program to end (a kill, the session's end) ends it as
// its Quit does: with 0, the backend and both helpers ended, and what the
// user opened still running.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/program_run.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::main::testing::built_program;
using qm::main::testing::run_program;
using qm::main::testing::read_text;
using qm::main::testing::wait_until;
using qm::main::testing::ScratchDir;

// Every wait is bounded; QM_GTK_TEST_TIMEOUT_MS changes the bound. A home's
// page on a loaded machine may take most of it.
std::chrono::milliseconds test_timeout() {
    if (const char* v = std::getenv("QM_GTK_TEST_TIMEOUT_MS")) return std::chrono::milliseconds(std::atol(v));
    return 180s;
}

// The process ids at the start of each whole line of the file.
std::vector<pid_t> ids_in(const fs::path& file) {
    std::vector<pid_t> ids;
    const std::string text = read_text(file);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        ids.push_back(std::atoi(text.c_str() + at));
    return ids;
}

std::optional<qm::platform::ProcessStat> stat_of(pid_t pid) { return qm::platform::read_process_stat(pid); }

// Live, not a zombie.
bool runs(pid_t pid) {
    const auto stat = stat_of(pid);
    return stat && !stat->ended();
}

// The live processes whose working folder is `folder` (the backend works in its home).
std::vector<pid_t> working_in(const fs::path& folder) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_error;
        const fs::path cwd = fs::read_symlink(it->path() / "cwd", link_error);
        if (!link_error && cwd == folder && runs(std::stoi(name))) found.push_back(std::stoi(name));
    }
    return found;
}

// Whatever a run started is ended when it is done, however it went: the
// program first, then what the records name and what works in the home.
struct EndAll {
    std::optional<qm::platform::Child>& app;
    std::vector<fs::path> records;
    fs::path home;
    ~EndAll() {
        app.reset();
        std::set<pid_t> left;
        for (const fs::path& record : records)
            for (const pid_t pid : ids_in(record)) left.insert(pid);
        for (const pid_t pid : working_in(home)) left.insert(pid);
        for (const pid_t pid : left)
            if (runs(pid)) ::kill(pid, SIGKILL);
    }
};

TEST(QuillmarDevSignals, EndTheProgramAsItsQuitDoesAndLeaveWhatTheUserOpenedRunning) {
    for (const int signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(signal_number));
        auto deadline = Clock::now() + test_timeout();
        auto xvfb = qm::framework::testing::XvfbDisplay::start(20s);
        ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
        const ScratchDir home;
        const fs::path state_dir = home.path() / "config" / "com.pelda.quillmar" / "desktop-home";
        const fs::path data_dir = home.path() / "data" / "com.pelda.quillmar" / "desktop-home";
        fs::create_directories(data_dir / "home");
        const fs::path program = home.path() / "app" / "quillmar-dev";
        fs::create_directories(program.parent_path());
        fs::copy_file(built_program("quillmar-dev"), program);
        const fs::path standin = home.path() / "standin";
        auto installed = run_program(fs::path(QM_SOURCE_DIR) / "stand-ins/runtime/install-as-dev",
                                     {state_dir.string(), "--copy", standin.string(), "--web",
                                      program.parent_path().string()});
        ASSERT_EQ(installed.code, 0) << installed.err;
        const fs::path group_helpers = home.path() / "group-helpers", session_helpers = home.path() / "session-helpers";
        std::ofstream(standin / "standin-faults.json")
            << R"({"leave_helper": ")" << group_helpers.string() << R"(", "leave_session_helper": ")"
            << session_helpers.string() << R"("})";
        // The home's page goes to an outside address at once, which the live
        // window hands to the opener.
        std::ofstream(program.parent_path() / "web" / "assets" / "app.js", std::ios::trunc)
            << "window.location.assign('https://example.invalid/opened-from-the-home');\n";
        const fs::path opened = home.path() / "opened";

        auto command = qm::main::testing::desktop_command(program, xvfb->display(), home.path());
        command.env_set("PATH", (fs::path(QM_SOURCE_DIR) / "stand-ins" / "opener").string() + ":" +
                                    std::getenv("PATH"));
        command.env_set("QM_OPENER_STANDIN_RECORD", opened.string());
        std::optional<qm::platform::Child> app;
        const EndAll end_all{app, {group_helpers, session_helpers, opened}, data_dir / "home"};
        auto spawned = qm::platform::spawn(command);
        ASSERT_TRUE(spawned.has_value()) << spawned.error();
        app.emplace(std::move(*spawned));
        const auto diagnostics = [&] {
            return "stderr:\n" + read_text(home.path() / "err.log") + "\nbackend.log:\n" +
                   read_text(data_dir / "backend.log");
        };

        // The backend serves, its helpers run, and what the page opened came
        // to the program once its launcher had ended.
        std::vector<pid_t> backends, helpers, programs;
        ASSERT_TRUE(wait_until(deadline, [&] {
            backends = working_in(data_dir / "home");
            helpers = ids_in(group_helpers);
            const auto in_session = ids_in(session_helpers);
            helpers.insert(helpers.end(), in_session.begin(), in_session.end());
            programs = ids_in(opened);
            return !backends.empty() && !in_session.empty() && helpers.size() > in_session.size() &&
                   !programs.empty() && stat_of(programs.front()) &&
                   stat_of(programs.front())->parent == app->id();
        })) << "the home never came up with its helpers and the opened program\n" << diagnostics();
        for (const pid_t pid : helpers) ASSERT_TRUE(runs(pid)) << "helper " << pid << " ended by itself";

        ASSERT_EQ(::kill(app->id(), signal_number), 0);
        deadline = Clock::now() + test_timeout();
        std::optional<qm::platform::ExitStatus> ended;
        ASSERT_TRUE(wait_until(deadline, [&] {
            auto status = app->try_wait();
            ended = status ? *status : std::nullopt;
            return ended.has_value();
        })) << "the program did not end\n" << diagnostics();

        // Ended before the program did: nothing is left to end later.
        for (const pid_t pid : backends) EXPECT_FALSE(runs(pid)) << "the backend " << pid << " outlived the program";
        for (const pid_t pid : helpers) EXPECT_FALSE(runs(pid)) << "the helper " << pid << " outlived the program";
        for (const pid_t pid : programs) EXPECT_TRUE(runs(pid)) << "what the user opened was ended";
        EXPECT_EQ(ended->code(), 0) << ended->to_string() << "\n" << diagnostics();
    }
}

}  // namespace
