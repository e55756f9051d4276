// The main of every test program. It runs the tests as gtest_main does, and
// guards each test on two counts:
//
// - Leftovers. Before the test a mark naming it goes into the environment, so
//   every process the test starts carries it (platform/process passes it on
//   even to a child given an environment of its own). After the test, every
//   live process that carries the mark, and every child of this process
//   started during the test, fails the test with its process id and command
//   line, and is killed (its group too when it leads one). A process found
//   only by its mark may have been orphaned long ago, so the program is not
//   made a subreaper to find them.
// - Time. A watchdog aborts a test that runs longer than its bound, naming
//   it, so a wait that never ends fails with the test's name rather than at
//   ctest's timeout. The bound is 100 s, or QM_TEST_WATCHDOG_SECONDS; it
//   stays below the program's ctest TIMEOUT.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/leftover_mark.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using qm::platform::leftover_mark_variable;
using qm::platform::read_process_stat;
using qm::platform::UniqueFd;

// Processes WebKit starts for the web views of the program. They serve every
// later view too and end with the program, so they outlive the test that
// happened to open the first view.
const std::set<std::string, std::less<>> kept_programs{
    "WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess",
};

std::string read_proc(pid_t pid, const char* file) {
    return qm::platform::read_file(fs::path("/proc") / std::to_string(pid) / file, 1 << 20).value_or("");
}

std::string command_line_of(pid_t pid) {
    std::string text = read_proc(pid, "cmdline");
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
        if (c == '\0') c = ' ';
    if (text.size() > 300) text = text.substr(0, 300) + "...";
    if (text.empty()) {
        const std::string name = read_proc(pid, "comm");
        text = "[" + std::string(qm::platform::trim_white_space(name)) + "]";
    }
    return text;
}

std::string program_of(pid_t pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    return ec ? std::string() : exe.filename().string();
}

// The process has been sent SIGKILL, or is already on its way out: it goes
// without anybody's help.
bool ending(pid_t pid) {
    const auto stat = read_process_stat(pid);
    if (!stat || stat->ended()) return true;
    const std::string status = read_proc(pid, "status");
    for (const char* field : {"\nShdPnd:\t", "\nSigPnd:\t"}) {
        const auto at = status.find(field);
        if (at == std::string::npos) continue;
        const auto pending = std::strtoull(status.c_str() + at + std::string_view(field).size(), nullptr, 16);
        if (pending & (1ULL << (SIGKILL - 1))) return true;
    }
    return false;
}

std::vector<pid_t> live_processes() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

std::set<pid_t> children_of_this_process() {
    std::set<pid_t> children;
    for (pid_t pid : live_processes())
        if (const auto stat = read_process_stat(pid); stat && stat->parent == ::getpid() && !stat->ended())
            children.insert(pid);
    return children;
}

// Waits, bounded, until the process is gone or a zombie.
void wait_gone(pid_t pid, const UniqueFd& handle) {
    if (handle) {
        pollfd p{handle.get(), POLLIN, 0};
        (void)::poll(&p, 1, 10'000);
        return;
    }
    for (int i = 0; i < 1000; ++i) {
        const auto stat = read_process_stat(pid);
        if (!stat || stat->ended()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Leftover {
    pid_t pid;
    std::string command_line;
};

class Guard {
public:
    // Before any thread runs: from then on the mark's value is only replaced,
    // which never moves the environment's array under another thread's getenv.
    Guard() { ::setenv(leftover_mark_variable, idle_mark().c_str(), 1); }

    // Puts a new mark for the test into the environment.
    void start(const std::string& test) {
        mark_ = std::to_string(::getpid()) + ":" + std::to_string(++count_) + ":" + test;
        ::setenv(leftover_mark_variable, mark_.c_str(), 1);
        children_before_ = children_of_this_process();
    }

    // Finds what the test left running, kills it and takes the test's mark
    // away. `keep`: whether what WebKit keeps for later tests is spared.
    std::vector<Leftover> finish(bool keep = true) {
        std::vector<Leftover> found;
        std::set<pid_t> seen;
        // What is killed may have started another meanwhile: again until none is found.
        for (int round = 0; round < 20; ++round) {
            std::vector<std::pair<pid_t, UniqueFd>> killed;
            for (pid_t pid : live_processes()) {
                if (pid == ::getpid() || !belongs_to_test(pid)) continue;
                if (keep && kept_programs.contains(program_of(pid))) continue;
                // Opened before it is looked at again, so that an id handed out anew is never killed.
                UniqueFd handle = qm::platform::open_process_fd(pid);
                if (!belongs_to_test(pid)) continue;
                if (!seen.contains(pid) && ending(pid)) {
                    // The test killed it and it is on its way out: no leftover.
                    wait_gone(pid, handle);
                    continue;
                }
                if (seen.insert(pid).second) found.push_back({pid, command_line_of(pid)});
                if (const auto stat = read_process_stat(pid); stat && stat->group == pid) (void)::kill(-pid, SIGKILL);
                if (handle)
                    (void)::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0);
                else
                    (void)::kill(pid, SIGKILL);
                killed.emplace_back(pid, std::move(handle));
            }
            if (killed.empty()) break;
            for (const auto& [pid, handle] : killed) wait_gone(pid, handle);
        }
        mark_ = idle_mark();
        ::setenv(leftover_mark_variable, mark_.c_str(), 1);
        return found;
    }

private:
    std::string mark_ = idle_mark();
    unsigned count_ = 0;
    std::set<pid_t> children_before_;

    // What processes started between tests carry: no test's.
    static std::string idle_mark() { return std::to_string(::getpid()) + ":between tests"; }

    bool belongs_to_test(pid_t pid) const {
        const auto stat = read_process_stat(pid);
        if (!stat || stat->ended()) return false;
        // A child forked and not (yet) made another program has this
        // program's first environment, without the mark.
        if (stat->parent == ::getpid() && !children_before_.contains(pid)) return true;
        const std::string entry = '\0' + std::string(leftover_mark_variable) + "=" + mark_ + '\0';
        return ('\0' + read_proc(pid, "environ") + '\0').find(entry) != std::string::npos;
    }
};

std::chrono::seconds watchdog_bound() {
    if (const char* text = std::getenv("QM_TEST_WATCHDOG_SECONDS")) {
        const long seconds = std::atol(text);
        if (seconds > 0) return std::chrono::seconds(seconds);
    }
    return std::chrono::seconds(100);
}

// Aborts the program, after ending what the running test started, when a
// test outlasts its bound.
class Watchdog {
public:
    explicit Watchdog(Guard& guard) : guard_(guard), bound_(watchdog_bound()), thread_([this] { watch(); }) {}

    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void arm(const std::string& test) {
        {
            std::lock_guard lock(mutex_);
            test_ = test;
            deadline_ = std::chrono::steady_clock::now() + bound_;
        }
        changed_.notify_all();
    }

    void disarm() {
        {
            std::lock_guard lock(mutex_);
            deadline_.reset();
        }
        changed_.notify_all();
    }

private:
    Guard& guard_;
    const std::chrono::seconds bound_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::string test_;
    bool stopping_ = false;
    std::thread thread_;

    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (!deadline_) {
                changed_.wait(lock);
                continue;
            }
            if (changed_.wait_until(lock, *deadline_) == std::cv_status::no_timeout) continue;
            if (!deadline_ || std::chrono::steady_clock::now() < *deadline_) continue;
            std::fprintf(stderr, "\n[ WATCHDOG ] %s still runs after %lld s: aborted\n", test_.c_str(),
                         static_cast<long long>(bound_.count()));
            // Whatever it started would otherwise hold ctest's pipe open.
            for (const auto& left : guard_.finish(false))
                std::fprintf(stderr, "[ WATCHDOG ] killed process %d it started: %s\n", static_cast<int>(left.pid),
                             left.command_line.c_str());
            std::fflush(stderr);
            std::abort();
        }
    }
};

class LeftoverListener : public testing::EmptyTestEventListener {
public:
    LeftoverListener() : watchdog_(guard_) {}

    void OnTestStart(const testing::TestInfo& test) override {
        const std::string name = std::string(test.test_suite_name()) + "." + test.name();
        guard_.start(name);
        watchdog_.arm(name);
    }

    // Runs after the fixture's teardown, before the result is printed.
    void OnTestEnd(const testing::TestInfo& test) override {
        watchdog_.disarm();
        for (const auto& left : guard_.finish())
            ADD_FAILURE() << test.test_suite_name() << "." << test.name() << " left process " << left.pid
                          << " running (now killed): " << left.command_line;
    }

private:
    Guard guard_;
    Watchdog watchdog_;
};

}  // namespace

int main(int argc, char** argv) {
    // A death test's child runs one statement for its parent, whose guard covers it.
    bool death_test_child = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) death_test_child = true;
    testing::InitGoogleTest(&argc, argv);
    if (!death_test_child) testing::UnitTest::GetInstance()->listeners().Append(new LeftoverListener);
    return RUN_ALL_TESTS();
}
