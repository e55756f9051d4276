// What the opener starts is the user's: the program a launcher detaches in a
// session of its own comes to us as the subreaper of our children, and the
// exit leaves it running, while it ends what a backend left behind the same
// way. The launcher is the opener stand-in, first on PATH as xdg-open.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/opener.h"
#include "platform/files.h"
#include "platform/held_process.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/process_state.h"
#include "platform/scratch_dir.h"
#include "platform/shown_in_exec.h"
#include "platform/subreaper.h"
#include "platform/unique_fd.h"

namespace qm::framework {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::runs;
using platform::testing::until;
using Deadline = std::chrono::steady_clock::time_point;

constexpr platform::InheritedEndLimits short_limits{.term = 300ms, .kill = 5000ms};

// The waits on the launcher and what it starts sleep until something happens:
// a look every millisecond keeps a process in a session of its own off a busy
// processor, for seconds and up to a minute.
Deadline after(std::chrono::milliseconds time) { return std::chrono::steady_clock::now() + time; }

bool is_our_child(pid_t pid) {
    const auto stat = platform::read_process_stat(pid);
    return stat && stat->parent == ::getpid();
}

// Whether `done` holds by `deadline`, looked at again each time a file in
// `folder` is written.
bool once_written(const fs::path& folder, const std::function<bool()>& done, Deadline deadline) {
    const platform::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch || ::inotify_add_watch(watch.get(), folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        ADD_FAILURE() << "cannot watch " << folder << ": " << std::strerror(errno);
        return false;
    }
    while (!done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd ready{.fd = watch.get(), .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            ADD_FAILURE() << "cannot wait on the watch of " << folder << ": " << std::strerror(errno);
            return false;
        }
        char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
    }
    return true;
}

// Whether `program` is our child by `deadline`: it comes to us as the launcher
// that started it ends, which is waited for.
bool comes_to_us(pid_t program, Deadline deadline) {
    const auto stat = platform::read_process_stat(program);
    if (!stat || stat->parent == ::getpid()) return is_our_child(program);
    const platform::HeldProcess launcher = platform::HeldProcess::open(stat->parent);
    // Held while still the program's parent, so the hold is the launcher's.
    const auto again = platform::read_process_stat(program);
    if (launcher && again && again->parent == stat->parent) (void)launcher.wait_until(deadline);
    return is_our_child(program);
}

// This process as the subreaper, with the opener stand-in as xdg-open; every
// process the test made is ended and reaped afterwards, and one left running
// fails the test unless the test ended it itself.
class OpenerAtExit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::become_subreaper().has_value());
        set_env("PATH", (fs::path(QM_SOURCE_DIR) / "stand-ins" / "opener").string() + ":" + std::getenv("PATH"));
        set_env("QM_OPENER_STANDIN_RECORD", (folder_.path() / "opened").string());
    }

    void TearDown() override {
        for (const pid_t pid : made_) {
            if (runs(pid)) {
                ADD_FAILURE() << "process " << pid << " was left running";
                ::kill(pid, SIGKILL);
            }
            if (is_our_child(pid)) {
                (void)until([&] { return !runs(pid); });
                (void)::waitpid(pid, nullptr, 0);
            }
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        for (const auto& [name, old] : saved_env_)
            old ? (void)::setenv(name.c_str(), old->c_str(), 1) : (void)::unsetenv(name.c_str());
    }

    void set_env(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    // The programs the stand-in has started so far, by process id.
    std::vector<pid_t> opened() const {
        std::vector<pid_t> ids;
        const std::string text = platform::read_file(folder_.path() / "opened", 1 << 16).value_or("");
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            ids.push_back(std::stoi(text.substr(at, text.find(' ', at) - at)));
        return ids;
    }

    // A backend that leaves a helper in a session of its own and ends; the helper's id.
    pid_t backend_helper() {
        platform::Command backend("/usr/bin/python3");
        backend
            .args({"-c",
                   "import subprocess, sys\n"
                   "helper = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)'],\n"
                   "    start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)\n"
                   "print(helper.pid, flush=True)\n"})
            .stdin_to(platform::Stdio::null())
            .stdout_to(platform::Stdio::pipe())
            .new_session();
        auto child = platform::spawn(backend);
        if (!child) throw std::runtime_error("cannot start the backend: " + child.error());
        platform::LineReader lines(child->take_stdout(), 64);
        const auto line = lines.next();
        if (!line || !*line) throw std::runtime_error("the backend named no helper");
        const pid_t helper = std::stoi(**line);
        made_.push_back(helper);
        if (!child->wait()) throw std::runtime_error("the backend could not be waited for");
        return helper;
    }

    platform::testing::ScratchDir folder_;
    std::vector<pid_t> made_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(OpenerAtExit, WhatItStartsOutlivesTheExitWhileABackendsHelperIsEnded) {
    struct Case {
        const char* name;
        std::function<std::expected<void, std::string>()> open;
        // How many readings find the opened program inside its exec, as one
        // opened just before the quit is found: the exit's look as it finds it
        // and again once it holds it (each reads its environment and command line).
        int readings_in_exec = 0;
    };
    const fs::path item = folder_.path() / "backups" / "quillmar-1.tar.gz";
    const Case cases[] = {
        {"an address", [] { return open_with_xdg("https://example.invalid/releases"); }},
        {"the folder of an item", [&] { return reveal_with_xdg(item); }},
        {"an address whose program is inside its exec as the exit finds it",
         [] { return open_with_xdg("https://example.invalid/releases"); }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t helper = backend_helper();
        const std::size_t before = opened().size();
        ASSERT_EQ(c.open(), (std::expected<void, std::string>{}));
        // A minute: the launcher is an interpreter, slow to start on a busy machine.
        ASSERT_TRUE(once_written(folder_.path(), [&] { return opened().size() > before; }, after(60s)))
            << "the opener started nothing";
        const pid_t program = opened().back();
        made_.push_back(program);
        // Once its launcher has ended, the program is ours to reap, as the helper is.
        ASSERT_TRUE(comes_to_us(program, after(10s))) << "the opened program did not come to us";
        ASSERT_TRUE(runs(helper) && is_our_child(helper));

        platform::testing::ShownInExec in_exec;
        if (c.readings_in_exec != 0) in_exec.hold(program, c.readings_in_exec);
        EXPECT_TRUE(platform::end_inherited(short_limits, in_exec.opener()));
        EXPECT_TRUE(runs(program)) << "the exit ended what the user opened";
        EXPECT_FALSE(is_our_child(helper)) << "the backend's helper outlived the exit";

        // Ours to end, now that the exit has left it alone.
        const platform::HeldProcess opened_program = platform::HeldProcess::open(program);
        ASSERT_TRUE(opened_program.send(SIGKILL).has_value());
        EXPECT_TRUE(opened_program.wait_until(after(10s)));
    }
}

}  // namespace
}  // namespace qm::framework
