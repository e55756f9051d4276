// A backend that ends while the home runs: one that ends on its own is told
// as failing, with how it ended in the backend's log, and nothing starts it
// again; one that we end ourselves (a stop, a restart, a piece of work, an
// installer's stop, the exit) never reads as a failure. A backend's log that
// is no file (a pipe, a folder) holds none of that up, and one that cannot be
// used at launch fails the start naming it.

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "backend/backend_texts.h"
#include "bring_up/backend_watch.h"
#include "bring_up/bring_up.h"
#include "bring_up/bring_up_texts.h"
#include "bring_up/home_work.h"
#include "bring_up/local_home.h"
#include "bring_up/runtime_home.h"
#include "backend/test_support.h"
#include "platform/files.h"
#include "places/home_layout.h"
#include "places/disk_for_this_thread.h"
#include "places/home_phase.h"
#include "places/places_texts.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "shell/backups.h"
#include "shell/erase.h"
#include "shell/home_move.h"
#include "shell/local_server_control.h"
#include "support/rows_not_run.h"

namespace qm::bring_up {
namespace {

using framework::headless::Reply;
using qm::testing::children_of_self;
using qm::testing::empty_disk_for_this_thread;
using qm::testing::Fill;
using qm::testing::fill_up;
using qm::testing::read_only_for_this_thread;
using qm::testing::RowsNotRun;
using namespace std::chrono_literals;

// How soon a backend that ended on its own is told as failing.
constexpr auto end_noticed_within = 2s;
// A bound for waits that only keep a broken test from hanging.
constexpr auto watch_settle_bound = 30s;

struct WatchedHome : testing::RuntimeHome {
    explicit WatchedHome(const std::string& faults) : RuntimeHome(faults) {}
    // Teardown: after the exit nothing of the home runs on.
    ~WatchedHome() {
        if (!home.driver.exited()) {
            home.app->exit(0);
            home.driver.pump();
        }
        EXPECT_TRUE(home.until([] { return backend_watches_running() == 0; }, watch_settle_bound))
            << "a watch on the backend outlived the exit";
        EXPECT_EQ(children_of_self(), children_before) << "a backend child was left behind";
    }

    std::string status_phase() {
        const Reply reply = call("local_server_status");
        EXPECT_TRUE(reply.ok) << reply.json;
        return nlohmann::json::parse(reply.json, nullptr, false).value("phase", "");
    }
    bool start() {
        const auto started = connect_local_backend(*home.app, false);
        EXPECT_TRUE(started.has_value()) << started.error();
        return started.has_value() && home_phase(*home.app) == HomePhase::running;
    }
    pid_t backend_pid() {
        auto stored = home.app->state<backend::Backend>().child.lock();
        return stored->has_value() ? (*stored)->id() : 0;
    }
    std::string log() const { return main::testing::read_file(home.data_dir() / "backend.log"); }
    // Whether anybody holds the data folder's lock, asked through a file
    // description of our own, which every holder's lock keeps out.
    bool folder_locked() const {
        auto probe = platform::FileLock::try_lock(home.data_dir() / "backend.lock");
        return !probe && probe.error().held_elsewhere;
    }
    // The phases told from the `from`-th on.
    std::vector<std::string> phases_since(std::size_t from) const {
        const auto all = home.phases();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    // No start in flight and only `watches` watches left: whatever the end
    // of a child could still tell has been told by now.
    bool settled(std::size_t watches) {
        return home.until([&] { return backend_threads_running() == 0 && backend_watches_running() == watches; },
                          watch_settle_bound);
    }
    // The home is failing for `why` at `at`, as the owner keeps it and as the
    // status tells the windows.
    void expect_failing(places::HomeFailure why, const std::filesystem::path& at) {
        const auto failure = home_failure(*home.app);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->why, why);
        EXPECT_EQ(failure->at, std::vector<std::filesystem::path>{at});
        const auto status = nlohmann::json::parse(call("local_server_status").json, nullptr, false);
        EXPECT_EQ(status.value("phase", ""), "failing");
        EXPECT_EQ(status.value("failure", ""), std::string(places::failure_word(why)));
        EXPECT_EQ(status.value("failureAt", nlohmann::json()), nlohmann::json::array({at.string()}));
    }
};

bool includes(const std::vector<std::string>& phases, const std::string& word) {
    return std::find(phases.begin(), phases.end(), word) != phases.end();
}

std::string in_order(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += word + " ";
    return text;
}

TEST(BackendEnd, OnItsOwnItFailsAndOursNeverDoes) {
    struct Case {
        const char* name;
        const char* faults;
        // Ends the running backend (pid): from outside, or by one of our verbs.
        std::function<void(WatchedHome&, pid_t)> end;
        // What the backend's log then says about it; none: the end is ours.
        std::optional<std::string> logged;
        // The phase the home is left in, and watches that go on (a new child's).
        HomePhase after;
        std::size_t watches_after = 0;
    };
    const Case cases[] = {
        {"killed from outside", "", [](WatchedHome&, pid_t pid) { ASSERT_EQ(::kill(pid, SIGKILL), 0); },
         "signal: 9 (SIGKILL)", HomePhase::failing},
        {"exits with a code", R"({"exit_on_sigusr1": 4})",
         [](WatchedHome&, pid_t pid) { ASSERT_EQ(::kill(pid, SIGUSR1), 0); }, "exit code: 4", HomePhase::failing},
        {"stopped", "", [](WatchedHome& h, pid_t) { EXPECT_TRUE(h.call("local_server_stop", R"({"forget":false})").ok); },
         std::nullopt, HomePhase::stopped},
        {"restarted", "", [](WatchedHome& h, pid_t) { EXPECT_TRUE(h.start()); }, std::nullopt, HomePhase::running, 1},
        {"stopped for a backup", "", [](WatchedHome& h, pid_t) { EXPECT_TRUE(h.call("local_server_backup").ok); },
         std::nullopt, HomePhase::running, 1},
        {"stopped for an installer", "", [](WatchedHome& h, pid_t) { stop_home_services(*h.home.app); }, std::nullopt,
         HomePhase::running},
        {"ended by the exit", "",
         [](WatchedHome& h, pid_t) {
             h.home.app->exit(0);
             h.home.driver.pump();
         },
         std::nullopt, HomePhase::running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedHome h(c.faults);
        ASSERT_TRUE(h.start());
        const pid_t pid = h.backend_pid();
        ASSERT_NE(pid, 0);
        const std::size_t before = h.home.phases().size();

        c.end(h, pid);
        if (c.logged) {
            EXPECT_TRUE(h.home.until([&] { return home_phase(*h.home.app) == HomePhase::failing; }, end_noticed_within))
                << "a backend that ended went unnoticed; phase " << places::phase_word(home_phase(*h.home.app));
            EXPECT_EQ(h.status_phase(), "failing");
            EXPECT_TRUE(h.home.until([&] { return includes(h.phases_since(before), "failing"); }, end_noticed_within))
                << "no failing phase was told: " << in_order(h.phases_since(before));
            const std::string log = h.log();
            EXPECT_NE(log.find(std::string(backend::backend_ended_head) + *c.logged), std::string::npos) << log;
        }
        ASSERT_TRUE(h.settled(c.watches_after));
        const auto told = h.phases_since(before);
        EXPECT_EQ(home_phase(*h.home.app), c.after) << in_order(told);
        // The data folder is held exactly while a backend of ours runs from
        // it: one that ended on its own lets go of it too.
        if (!h.home.driver.exited()) {
            EXPECT_EQ(h.folder_locked(), !c.logged && h.backend_pid() != 0)
                << "the folder's lock and the backend disagree";
        }
        if (!c.logged) {
            EXPECT_FALSE(includes(told, "failing")) << "an end of ours read as a failure: " << in_order(told);
            EXPECT_EQ(h.log().find(backend::backend_ended_head), std::string::npos) << h.log();
            continue;
        }
        // Nothing brought the home back by itself, and the child is gone.
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back(), "failing") << in_order(told);
        EXPECT_EQ(children_of_self(), h.children_before) << "a backend runs after the failure";

        // The user's own start and stop afterwards are no failures either.
        const std::size_t failed_at = h.home.phases().size();
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(h.start());
        EXPECT_TRUE(h.call("local_server_stop", R"({"forget":false})").ok);
        ASSERT_TRUE(h.settled(0));
        EXPECT_EQ(home_phase(*h.home.app), HomePhase::stopped);
        EXPECT_EQ(h.status_phase(), "stopped");
        EXPECT_FALSE(includes(h.phases_since(failed_at), "failing")) << in_order(h.phases_since(failed_at));
    }
}

// Opens a read end on the pipe at `pipe` once `bound` has passed, unless it
// is over by then, and keeps it open until it is: that lets go of whatever
// waits in an open of the pipe for writing, so a program that waits there
// fails the test in its bound instead of hanging it. Declared before the
// home, so that it outlives the home's own teardown.
class PipeWatchdog {
public:
    PipeWatchdog(std::filesystem::path pipe, std::chrono::seconds bound)
        : pipe_(std::move(pipe)), thread_([this, bound] {
              std::unique_lock lock(m_);
              if (cv_.wait_for(lock, bound, [this] { return over_; })) return;
              released_ = ::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          }) {}
    ~PipeWatchdog() {
        {
            std::lock_guard lock(m_);
            over_ = true;
        }
        cv_.notify_all();
        thread_.join();
        EXPECT_LT(released_, 0) << "the program waited on " << pipe_ << " until the test opened it";
        if (released_ >= 0) ::close(released_);
    }

private:
    std::filesystem::path pipe_;
    std::mutex m_;
    std::condition_variable cv_;
    bool over_ = false;
    int released_ = -1;
    std::thread thread_;
};

// A start on a worker of its own, bounded: its answer, or none when it did
// not end in time (it is called off then, and ends once let go). `prepare`,
// when given, runs on the worker first; without its yes there is no start.
std::optional<std::expected<void, std::string>> start_within(WatchedHome& h, std::chrono::seconds bound,
                                                             const std::function<bool()>& prepare = {}) {
    std::optional<std::expected<void, std::string>> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        if (!prepare || prepare()) result = connect_local_backend(*h.home.app, false);
        done = true;
    });
    const bool in_time = h.home.until([&] { return done.load(); }, bound);
    if (!in_time) call_off_starts(*h.home.app);
    worker.join();
    h.home.driver.pump();
    if (!in_time) return std::nullopt;
    return result;
}

// What a pipe's reader has been sent, without waiting.
std::string sent_to(int reader) {
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    return got;
}

// The data folder moved onto a small disk of memory (tmpfs `options`) for
// this thread (places/disk_for_this_thread.h), with the lock file there
// first, and the owner key when `with_key`. False where that cannot be made here.
bool small_disk_for_this_thread(const std::filesystem::path& data, const std::string& options, bool with_key) {
    const places::HomeLayout layout{data};
    qm::testing::write_file(layout.lock_file(), "");
    if (with_key) qm::testing::write_file(layout.owner_key(), std::string(64, 'a'));
    return qm::testing::small_disk_for_this_thread(data, options);
}

// A small disk that fill_up fills with `fill`.
std::string full_disk_options(Fill fill) {
    return fill == Fill::inodes ? "size=8m,nr_inodes=32,mode=0700" : "size=1m,mode=0700";
}

// The data folder on a small disk of its own for this thread, full: no inode
// or no block left. The first file the start then has to make is the log, or
// the owner key without `with_key`.
bool full_disk_for_this_thread(const std::filesystem::path& data, Fill fill, bool with_key = true) {
    return small_disk_for_this_thread(data, full_disk_options(fill), with_key) && fill_up(data, fill);
}

// The backend's log that is no file: at launch the start ends failing at
// once, naming the file, with nothing started or moved; put in place while the
// home runs, the end of its backend is still told as failing within the
// watch's bound. Either way a stop is answered and the program quits.
TEST(BackendEnd, ALogThatIsNoFileHoldsNothingUp) {
    // Bounds that only keep a program that waits on the pipe from hanging the
    // test: every row, stuck, still ends within the test program's own limit.
    constexpr auto start_bound = std::chrono::seconds(8);
    constexpr auto pipe_wait_bound = std::chrono::seconds(20);
    struct Case {
        const char* name;
        // Puts the log's stand-in at `log`, before the start (at launch) or while the home runs.
        std::function<void(const std::filesystem::path& log)> make;
        bool at_launch;
    };
    const auto make_pipe = [](const std::filesystem::path& log) {
        std::error_code ec;
        std::filesystem::remove(log, ec);
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    };
    const Case cases[] = {
        {"a pipe at launch", make_pipe, true},
        {"a folder at launch", [](const std::filesystem::path& log) { std::filesystem::create_directories(log); },
         true},
        {"a pipe put in place while the home runs, then the backend killed", make_pipe, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lets go of what waits on the pipe, from the moment it is there.
        std::optional<PipeWatchdog> watchdog;
        // At launch, a backend that never answers: a start that got as far as
        // the health wait would not be over within the bound below.
        WatchedHome h(c.at_launch ? R"({"never_healthy": true})" : "");
        const std::filesystem::path log = h.home.data_dir() / "backend.log";
        if (c.at_launch) {
            ASSERT_NO_FATAL_FAILURE(c.make(log));
            watchdog.emplace(log, pipe_wait_bound);
            const auto started = start_within(h, start_bound);
            EXPECT_TRUE(started.has_value()) << "the start waited on the log";
            if (started) {
                EXPECT_EQ(started->has_value() ? "a start" : started->error(),
                          backend::backend_log_unusable_text(log.string()));
                EXPECT_EQ(h.status_phase(), "failing");
            }
            EXPECT_EQ(children_of_self(), h.children_before) << "a backend was started";
        } else {
            ASSERT_TRUE(h.start());
            const pid_t pid = h.backend_pid();
            ASSERT_NE(pid, 0);
            ASSERT_NO_FATAL_FAILURE(c.make(log));
            watchdog.emplace(log, pipe_wait_bound);
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
            EXPECT_TRUE(h.home.until([&] { return home_phase(*h.home.app) == HomePhase::failing; }, end_noticed_within))
                << "the backend's end was not told; phase " << places::phase_word(home_phase(*h.home.app));
        }
        const auto failure = home_failure(*h.home.app);
        EXPECT_TRUE(failure.has_value());
        if (failure) {
            EXPECT_EQ(failure->why, c.at_launch ? places::HomeFailure::log : places::HomeFailure::ended);
            if (c.at_launch) {
                EXPECT_EQ(failure->at, std::vector<std::filesystem::path>{log});
            }
        }
        // Nothing was moved: what the user put there is there still.
        struct stat info {};
        ASSERT_EQ(::lstat(log.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode) || S_ISDIR(info.st_mode));

        const Reply stop = h.call("local_server_stop", R"({"forget":false})");
        EXPECT_TRUE(stop.ok) << stop.json;
        EXPECT_EQ(home_phase(*h.home.app), HomePhase::stopped);
        h.home.app->exit(0);
        h.home.driver.pump();
        EXPECT_TRUE(h.home.driver.exited());
        EXPECT_TRUE(h.settled(0)) << "a start or a watch outlived the quit";
    }
}

// A backend's log that cannot be opened as a file for the backend or
// emptied ends the start at once with the failure word of its own, naming
// the file, and the error's own text as the answer; nothing is started and
// nothing of what is there is changed. Where the disk refused it, or the
// start's other writes there (the owner key), full or mounted read-only, the
// failure is the disk's, naming the data folder; a backend that ends before
// it answers while the disk is full is told as the full disk too. A row this machine cannot make (a flag the file system or
// the user may not set, a mount namespace) reports itself not run.
TEST(BackendEnd, ALogThatCannotBeUsedFailsTheStartNamingIt) {
    // Only keeps a start that waits on the log or goes on to the health wait from hanging the test.
    constexpr auto start_bound = std::chrono::seconds(8);
    using Path = std::filesystem::path;
    struct Made {
        bool made = true;
        int reader = -1;                 // a pipe's read end the row keeps open
        std::function<bool()> in_start;  // run on the start's own thread first
    };
    struct Case {
        const char* name;
        std::function<Made(const Path& log, std::optional<qm::testing::ImmutableFlag>& flag)> make;
        // The start's answer; none: the backend's end before it answered, however it ended.
        std::function<std::string(const Path& log)> answer;
        places::HomeFailure why = places::HomeFailure::log;
    };
    const auto os = [](int code) { return [code](const Path&) { return platform::os_error_text(code); }; };
    const auto unusable = [](const Path& log) { return backend::backend_log_unusable_text(log.string()); };
    const auto owner_key_unsaved = [](int code) {
        return [code](const Path&) { return std::string(backend::owner_key_save_failed) + platform::os_error_text(code); };
    };
    const auto flagged = [](int flag) {
        return [flag](const Path& log, std::optional<qm::testing::ImmutableFlag>& on) {
            qm::testing::write_file(log, "the last run's lines\n");
            return Made{on.emplace(log, flag).set(), -1, {}};
        };
    };
    const Case cases[] = {
        {"append-only", flagged(FS_APPEND_FL), os(EPERM)},
        {"immutable", flagged(FS_IMMUTABLE_FL), os(EPERM)},
        {"a link into a missing folder",
         [](const Path& log, auto&) {
             std::filesystem::create_symlink(log.parent_path() / "gone" / "backend.log", log);
             return Made{};
         },
         os(ENOENT)},
        {"read-only by a bind mount",
         [](const Path& log, auto&) {
             qm::testing::write_file(log, "the last run's lines\n");
             return Made{true, -1, [log] { return read_only_for_this_thread(log); }};
         },
         os(EROFS), places::HomeFailure::read_only},
        {"no inode left on the disk, and no log there yet",
         [](const Path& log, auto&) {
             return Made{true, -1, [data = log.parent_path()] { return full_disk_for_this_thread(data, Fill::inodes); }};
         },
         os(ENOSPC), places::HomeFailure::disk},
        // The log is made, and the runtime fails on the disk and ends: the
        // disk is the likely cause, as the disk tells after the fact.
        {"no block left on the disk, and the runtime ends before it answers",
         [](const Path& log, auto&) {
             return Made{true, -1, [data = log.parent_path()] { return full_disk_for_this_thread(data, Fill::blocks); }};
         },
         {}, places::HomeFailure::disk},
        // The start's other writes on the data folder are the disk's too.
        {"no inode left on the disk, and no owner key there yet",
         [](const Path& log, auto&) {
             return Made{true, -1,
                         [data = log.parent_path()] { return full_disk_for_this_thread(data, Fill::inodes, false); }};
         },
         owner_key_unsaved(ENOSPC), places::HomeFailure::disk},
        {"no block left on the disk, and no owner key there yet",
         [](const Path& log, auto&) {
             return Made{true, -1,
                         [data = log.parent_path()] { return full_disk_for_this_thread(data, Fill::blocks, false); }};
         },
         owner_key_unsaved(ENOSPC), places::HomeFailure::disk},
        {"a pipe someone reads",
         [](const Path& log, auto&) {
             EXPECT_EQ(::mkfifo(log.c_str(), 0600), 0);
             return Made{true, ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), {}};
         },
         unusable},
        {"a link to /dev/null",
         [](const Path& log, auto&) {
             std::filesystem::create_symlink("/dev/null", log);
             return Made{};
         },
         unusable},
    };
    RowsNotRun not_run;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A backend that never answers: a start that got past the log would not end within the bound.
        WatchedHome h(R"({"never_healthy": true})");
        const Path log = h.home.data_dir() / "backend.log";
        std::optional<qm::testing::ImmutableFlag> flag;
        const Made made = c.make(log, flag);
        // What the row put in the log's place (as this thread sees the folder).
        const bool there = platform::exists_no_follow(log);
        const platform::UniqueFd reader(made.reader);
        bool prepared = made.made;
        const auto started = !prepared ? std::nullopt
                             : made.in_start
                                 ? start_within(h, start_bound, [&] { return prepared = made.in_start(); })
                                 : start_within(h, start_bound);
        if (!prepared) {
            not_run.add(c.name, made.made ? "no mount namespace of the thread's own can be made here"
                                          : "the file system or this user may not set that flag here");
            continue;
        }
        ASSERT_TRUE(started.has_value()) << "the start did not end at the log";
        const std::string answer = started->has_value() ? "a start" : started->error();
        if (c.answer) {
            EXPECT_EQ(answer, c.answer(log));
        } else {
            EXPECT_TRUE(answer.starts_with(backend::backend_exited_head) && answer.ends_with(backend::backend_exited_tail))
                << answer;
        }
        EXPECT_EQ(children_of_self(), h.children_before) << "a backend was started";

        // The log's own failures name the log; the disk's name the data folder.
        const Path at = c.why == places::HomeFailure::log ? log : log.parent_path();
        h.expect_failing(c.why, at);
        if (reader) {
            EXPECT_EQ(sent_to(reader.get()), "") << "the pipe was written to";
        }
        EXPECT_EQ(platform::exists_no_follow(log), there) << "what was there went";
        EXPECT_FALSE(h.folder_locked()) << "the data folder is still held";
    }
    // After the rows that ran, so that a failure among them still fails the test.
    if (not_run) GTEST_SKIP() << not_run;
}

// A data folder whose lock cannot be taken though no other program holds it
// (something other than a file in the lock file's place, or a disk mounted
// read-only) fails the start naming why and where, and every verb that
// needs the folder answers with that sentence, never the system's text: a
// hold or stop says its wish was not saved. Nothing is started and what is
// there stays. A row this machine cannot make reports itself not run.
TEST(BackendEnd, ALockFileThatCannotBeTakenFailsTheStartNamingIt) {
    // Only keeps a start that went past the lock from hanging the test.
    constexpr auto start_bound = std::chrono::seconds(8);
    using Path = std::filesystem::path;
    struct Case {
        const char* name;
        // Puts what the row needs in place; run on the start's own thread
        // when `in_start`. Whether it could be made.
        std::function<bool(const places::HomeLayout&)> make;
        bool in_start;
        places::HomeFailure why;
    };
    const auto made = [](std::function<void(const Path& lock)> put) {
        return [put](const places::HomeLayout& layout) {
            put(layout.lock_file());
            return true;
        };
    };
    const auto link_to = [made](std::function<Path(const Path& lock)> target) {
        return made([target](const Path& lock) { std::filesystem::create_symlink(target(lock), lock); });
    };
    const Case cases[] = {
        {"a pipe", made([](const Path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }), false,
         places::HomeFailure::folder_lock},
        {"a folder", made([](const Path& lock) { std::filesystem::create_directory(lock); }), false,
         places::HomeFailure::folder_lock},
        // Made as a socket's file is, whatever the length of its path.
        {"a socket", made([](const Path& lock) { ASSERT_EQ(::mknod(lock.c_str(), S_IFSOCK | 0600, 0), 0); }), false,
         places::HomeFailure::folder_lock},
        {"a link to a file", link_to([](const Path& lock) {
             qm::testing::write_file(lock.parent_path() / "elsewhere.lock", "");
             return lock.parent_path() / "elsewhere.lock";
         }),
         false, places::HomeFailure::folder_lock},
        {"a link to nothing", link_to([](const Path& lock) { return lock.parent_path() / "gone.lock"; }), false,
         places::HomeFailure::folder_lock},
        {"a link to itself", link_to([](const Path& lock) { return lock; }), false, places::HomeFailure::folder_lock},
        {"a device",
         [](const places::HomeLayout& layout) {
             return ::mknod(layout.lock_file().c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
         },
         false, places::HomeFailure::folder_lock},
        {"a data folder mounted read-only",
         [](const places::HomeLayout& layout) { return read_only_for_this_thread(layout.data); }, true,
         places::HomeFailure::read_only},
    };
    RowsNotRun not_run;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A backend that never answers: a start that got past the lock would not end within the bound.
        WatchedHome h(R"({"never_healthy": true})");
        const places::HomeLayout layout{h.home.data_dir()};
        std::error_code ec;
        std::filesystem::remove(layout.lock_file(), ec);
        bool prepared = c.in_start || c.make(layout);
        if (!prepared) {
            not_run.add(c.name, "this user may not make it here");
            continue;
        }
        const auto [answer_why, at] = c.why == places::HomeFailure::folder_lock
                                          ? std::pair{folder_lock_unusable_text(layout.lock_file().string()),
                                                      layout.lock_file()}
                                          : std::pair{folder_lock_read_only_text(layout.lock_file().string()),
                                                      layout.data};
        std::optional<std::expected<void, std::string>> started;
        std::optional<std::expected<void, std::string>> held;
        std::optional<WorkRefusal> claim_refused;
        bool changed = false;
        std::atomic<bool> done{false};
        // Each verb from the same thread, which alone sees the folder as the row made it.
        std::thread worker([&] {
            if (c.in_start) prepared = c.make(layout);
            if (prepared) {
                started = connect_local_backend(*h.home.app, false);
                held = with_folder_held(*h.home.app, [&]() -> std::expected<void, std::string> {
                    changed = true;
                    return {};
                });
                if (auto claim = claim_home_for_work(*h.home.app, HomeWork::backup); !claim)
                    claim_refused = claim.error();
                else
                    claim->keep_stopped();
            }
            done = true;
        });
        const bool in_time = h.home.until([&] { return done.load(); }, start_bound);
        if (!in_time) call_off_starts(*h.home.app);
        worker.join();
        h.home.driver.pump();
        if (!prepared) {
            not_run.add(c.name, "no mount namespace of the thread's own can be made here");
            continue;
        }
        ASSERT_TRUE(in_time) << "the start did not end at the lock";
        ASSERT_TRUE(started.has_value());
        EXPECT_EQ(started->has_value() ? "a start" : started->error(), answer_why);
        EXPECT_EQ(children_of_self(), h.children_before) << "a backend was started";
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->has_value() ? "a hold" : held->error(), answer_why + std::string(wish_not_saved_tail));
        EXPECT_FALSE(changed) << "the wish was changed without the folder held";
        ASSERT_TRUE(claim_refused.has_value()) << "the work was claimed";
        EXPECT_EQ(claim_refused->kind, WorkRefusal::Kind::failed);
        EXPECT_EQ(claim_refused->text, answer_why);

        h.expect_failing(c.why, at);
        if (!c.in_start) {
            // The page's stop: the same sentence, the hold not saved.
            const Reply stop = h.call("local_server_stop", R"({"forget":false})");
            EXPECT_FALSE(stop.ok);
            EXPECT_EQ(stop.json, nlohmann::json(answer_why + std::string(wish_not_saved_tail)).dump());
            struct stat info {};
            EXPECT_EQ(::lstat(layout.lock_file().c_str(), &info), 0) << "what was in the lock file's place went";
        }
        EXPECT_FALSE(h.folder_locked()) << "the data folder is held";
    }
    if (not_run) GTEST_SKIP() << not_run;
}

// A backend that ends on its own while the data folder's disk is nearly
// full (less than 1 MiB or no inode left) is told as the full disk, its
// likely cause, naming the data folder; with room left on the same disk, or
// on one that keeps no count of inodes at all, it is told as ended. A row
// this machine cannot make (a mount namespace) reports itself not run.
TEST(BackendEnd, OneThatEndsOnAFullDiskIsToldAsTheFullDisk) {
    constexpr auto start_bound = std::chrono::seconds(20);
    constexpr std::uint64_t KiB = 1024;
    struct Case {
        const char* name;
        const char* disk;  // tmpfs options
        // Fills the disk (as the backend sees it) once the home runs; whether it could.
        std::function<bool(const std::filesystem::path&)> fill;
        places::HomeFailure why;
    };
    const auto filled = [](Fill fill) { return [fill](const std::filesystem::path& seen) { return fill_up(seen, fill); }; };
    const std::string counted = "size=4m,nr_inodes=64,mode=0700";
    const Case cases[] = {
        {"no block left", counted.c_str(), filled(Fill::blocks), places::HomeFailure::disk},
        {"no inode left", counted.c_str(), filled(Fill::inodes), places::HomeFailure::disk},
        {"about 512 KiB left", counted.c_str(),
         [](const std::filesystem::path& seen) { return qm::testing::fill_until_left(seen, 512 * KiB); },
         places::HomeFailure::disk},
        {"room left", counted.c_str(), {}, places::HomeFailure::ended},
        // A disk of memory without a limit of inodes reports none at all.
        {"room left on a disk that keeps no count of inodes", "size=4m,nr_inodes=0,mode=0700", {},
         places::HomeFailure::ended},
    };
    RowsNotRun not_run;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedHome h("");
        const std::filesystem::path data = h.home.data_dir();
        bool made = false;
        const auto started =
            start_within(h, start_bound, [&] { return made = small_disk_for_this_thread(data, c.disk, true); });
        if (!made) {
            not_run.add(c.name, "no mount namespace of the thread's own can be made here");
            continue;
        }
        ASSERT_TRUE(started.has_value()) << "the start did not end in its bound";
        ASSERT_TRUE(started->has_value()) << started->error();
        const pid_t pid = h.backend_pid();
        ASSERT_NE(pid, 0);
        // The disk as the backend sees it.
        const std::filesystem::path seen = "/proc/" + std::to_string(pid) + "/root" + data.string();
        if (c.fill) {
            ASSERT_TRUE(c.fill(seen)) << "the disk did not fill up";
        }
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_TRUE(h.home.until([&] { return home_phase(*h.home.app) == HomePhase::failing; }, end_noticed_within))
            << "the backend's end was not told; phase " << places::phase_word(home_phase(*h.home.app));
        const auto failure = home_failure(*h.home.app);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->why, c.why);
        const auto status = nlohmann::json::parse(h.call("local_server_status").json, nullptr, false);
        EXPECT_EQ(status.value("failure", ""), places::failure_word(c.why));
        if (c.why == places::HomeFailure::disk) {
            EXPECT_EQ(failure->at, std::vector<std::filesystem::path>{data});
            EXPECT_EQ(status.value("failureAt", nlohmann::json()), nlohmann::json::array({data.string()}));
        } else {
            EXPECT_TRUE(failure->at.empty());
        }
        const Reply stop = h.call("local_server_stop", R"({"forget":false})");
        EXPECT_TRUE(stop.ok) << stop.json;
        ASSERT_TRUE(h.settled(0));
    }
    if (not_run) GTEST_SKIP() << not_run;
}

// What a row makes of the data folder's disk, for the calling thread alone.
enum class RefusingDisk { read_only, no_block, no_inode };

// What the verbs of the row read in the data folder: the home, and an archive to restore.
void lay_out_for_work(const std::filesystem::path& data) {
    std::filesystem::create_directories(data / "home" / ".quillmar");
    qm::testing::write_file(data / "backups" / "quillmar-1700000000.tar.gz", "an archive");
}

// A full disk is a new one, laid out as the data folder was: a copy of the
// folder of a running home could meet a file the home removes meanwhile.
bool refusing_disk_for_this_thread(const std::filesystem::path& data, RefusingDisk disk) {
    if (disk == RefusingDisk::read_only) return read_only_for_this_thread(data);
    const Fill fill = disk == RefusingDisk::no_block ? Fill::blocks : Fill::inodes;
    if (!empty_disk_for_this_thread(data, full_disk_options(fill), false)) return false;
    lay_out_for_work(data);
    return fill_up(data, fill);
}

// A piece of work that writes on the data folder's disk (a backup, a
// restore, an export, an erase), where that disk refuses a write as
// read-only or full, is refused with the disk's own sentence naming the data
// folder before anything stops: the backend runs on, the same process, no
// other phase is told, the user was asked nothing (the export alone asks
// before it looks), and the work left nothing (no archive, nothing handed to
// a restore, no package, nothing erased). A restart is refused so on a
// read-only disk, where its start could not write; on a full one it goes
// ahead, as its start empties the backend's log first. Rows this machine
// cannot make (a mount namespace) leave the test skipped, naming them.
TEST(BackendEnd, WorkOnADiskThatRefusesWritesEndsNothing) {
    namespace fs = std::filesystem;
    constexpr auto verb_bound = std::chrono::seconds(30);
    struct Disk {
        const char* name;
        RefusingDisk disk;
        std::string (*sentence)(places::FolderOfWrite, std::string_view);
    };
    const Disk disks[] = {
        {"read-only", RefusingDisk::read_only, places::folder_read_only_text},
        {"no block left", RefusingDisk::no_block, places::folder_disk_full_text},
        {"no inode left", RefusingDisk::no_inode, places::folder_disk_full_text},
    };
    // What a verb answers, on the calling thread; and whether what it would
    // have made or changed is there, as the same thread sees it.
    struct Verb {
        const char* name;
        std::function<std::string(WatchedHome&)> answer;
        std::function<bool(WatchedHome&)> left_something;  // none: what it leaves is the backend's stop
        bool asks_first = false;
        bool refused_on_a_full_disk = true;
    };
    std::atomic<bool> restore_ran{false};
    const auto package = [](WatchedHome& h) { return h.home.root() / "moved.tar.gz"; };
    const auto archives = [](WatchedHome& h) {
        std::size_t found = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(h.home.data_dir() / "backups", ec))
            found += entry.path().filename() != "quillmar-1700000000.tar.gz";
        return found;
    };
    const Verb verbs[] = {
        {"backup",
         [](WatchedHome& h) {
             auto made = shell::backup_local_server(*h.home.app);
             return made ? "an archive at " + *made : made.error();
         },
         [&](WatchedHome& h) { return archives(h) > 0; }},
        {"restore",
         [&](WatchedHome& h) {
             h.home.driver.answer_dialog({.confirmed = true});
             // Room enough as far as the room check can tell: this row is about the write.
             auto restored = shell::confirm_local_server_restore(
                 *h.home.app, (h.home.data_dir() / "backups" / "quillmar-1700000000.tar.gz").string(),
                 [&](const framework::App&, const fs::path&, const fs::path&) -> std::expected<void, std::string> {
                     restore_ran = true;
                     return {};
                 },
                 [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); });
             return restored ? std::string("restored") : restored.error();
         },
         [&](WatchedHome&) { return restore_ran.load(); }},
        {"export",
         [&](WatchedHome& h) {
             h.home.driver.answer_dialog({.confirmed = true});
             h.home.driver.answer_dialog({.confirmed = true, .path = package(h)});
             h.home.driver.answer_dialog({.confirmed = true});
             shell::export_home_package(*h.home.app);
             const auto shown = h.home.driver.dialogs_shown();
             const auto* told = shown.empty() ? nullptr : std::get_if<framework::MessageDialog>(&shown.back());
             return told ? told->message : std::string("no message");
         },
         [&](WatchedHome& h) { return fs::exists(package(h)); }, true},
        {"erase",
         [](WatchedHome& h) {
             auto erased = shell::erase_local_server(*h.home.app);
             return erased ? "erased into " + *erased : erased.error();
         },
         [](WatchedHome& h) { return !fs::is_directory(h.home.data_dir() / "home" / ".quillmar"); }},
        {"restart",
         [](WatchedHome& h) {
             auto restarted = shell::restart_local_server(*h.home.app);
             return restarted ? std::string("restarted") : restarted.error();
         },
         {}, false, false},
    };
    RowsNotRun not_run;
    for (const Disk& d : disks) {
        for (const Verb& v : verbs) {
            SCOPED_TRACE(std::string(v.name) + " on a disk " + d.name);
            restore_ran = false;
            WatchedHome h("");
            const fs::path data = h.home.data_dir();
            lay_out_for_work(data);
            ASSERT_TRUE(h.start());
            const pid_t pid = h.backend_pid();
            ASSERT_NE(pid, 0);
            const std::size_t before = h.home.phases().size();
            bool made = false;
            std::optional<std::string> answer;
            bool left = false;
            std::atomic<bool> done{false};
            // The verb on the thread that alone sees the disk as the row made it.
            std::thread worker([&] {
                made = refusing_disk_for_this_thread(data, d.disk);
                if (made) {
                    answer = v.answer(h);
                    left = v.left_something && v.left_something(h);
                }
                done = true;
            });
            // A wait that runs out answers the dialogs still open, so the verb ends.
            const bool in_time = h.home.until([&] { return done.load(); }, verb_bound);
            worker.join();
            h.home.driver.pump();
            if (!made) {
                not_run.add(std::string(v.name) + " on a disk " + d.name,
                            "no mount namespace of the thread's own can be made here");
                continue;
            }
            ASSERT_TRUE(in_time) << "the " << v.name << " did not end in its bound";
            ASSERT_TRUE(answer.has_value());
            if (!v.asks_first) {
                EXPECT_TRUE(h.home.driver.dialogs_shown().empty()) << "the " << v.name << " asked before it refused";
            }
            if (d.disk != RefusingDisk::read_only && !v.refused_on_a_full_disk) {
                // Not refused: the running backend stops for the start, which
                // meets the thread's disk as the row made it and may fail there.
                EXPECT_EQ(*answer, "restarted");
                EXPECT_TRUE(h.home.until([&] { return h.backend_pid() != pid && backend_threads_running() == 0; },
                                         verb_bound))
                    << "the " << v.name << " did not stop the running backend and end";
                continue;
            }
            EXPECT_EQ(*answer, d.sentence(places::FolderOfWrite::data, data.string()));
            EXPECT_EQ(backend_threads_running(), 0u) << "a start is on its way";
            EXPECT_EQ(h.backend_pid(), pid) << "the backend was stopped";
            EXPECT_EQ(::kill(pid, 0), 0) << "the backend no longer runs";
            EXPECT_EQ(home_phase(*h.home.app), HomePhase::running);
            for (const std::string& told : h.phases_since(before))
                EXPECT_EQ(told, "running") << "told besides: " << in_order(h.phases_since(before));
            EXPECT_FALSE(left) << "the " << v.name << " went ahead";
            EXPECT_TRUE(h.folder_locked()) << "the running home's folder was let go";
        }
    }
    // After the other rows, so that a failure among them still fails the test.
    if (not_run) GTEST_SKIP() << not_run;
}

// A backup whose disk fills up while the archive is written answers the
// disk's own sentence naming the data folder, not the backup's own failure,
// leaves no archive nor any part of one, and starts the home again: with the
// backups folder on a disk of its own, and with the whole data folder on one
// that had a few KiB left past the trial write, where what the work's end
// frees would take that write (there the start, seeing the same full disk,
// is told as the full disk). Rows that cannot be made (a mount namespace)
// leave the test skipped, naming them.
TEST(BackendEnd, ABackupWhoseDiskFillsUpMeanwhileSaysSoAndStartsTheHomeAgain) {
    namespace fs = std::filesystem;
    constexpr std::uint64_t KiB = 1024;
    // What no compression makes smaller than the disk the archive goes on.
    std::string noise(2 << 20, '\0');
    std::uint32_t seed = 2463534242u;
    for (char& byte : noise) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        byte = static_cast<char>(seed);
    }
    struct Case {
        const char* name;
        // The disk the calling thread's backup writes on; whether it could be made.
        std::function<bool(const fs::path& data)> disk;
        // Whether the start after the work, on a thread of its own that sees
        // the same disks, finds room to run the home.
        bool room_to_start;
    };
    const Case cases[] = {
        {"the backups folder on a small disk",
         [](const fs::path& data) { return empty_disk_for_this_thread(data / "backups", "size=512k,mode=0700", false); },
         true},
        {"the data folder on a disk with a few KiB left",
         [&](const fs::path& data) {
             if (!empty_disk_for_this_thread(data, "size=4m,mode=0700", false)) return false;
             qm::testing::write_file(data / "home" / "noise.bin", noise);
             return qm::testing::fill_until_left(data, 16 * KiB);
         },
         false},
    };
    RowsNotRun not_run;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedHome h("");
        const fs::path data = h.home.data_dir();
        const fs::path backups = data / "backups";
        fs::create_directories(backups);
        qm::testing::write_file(data / "home" / "noise.bin", noise);
        ASSERT_TRUE(h.start());
        const pid_t pid = h.backend_pid();
        ASSERT_NE(pid, 0);
        bool made = false;
        std::optional<std::expected<std::string, std::string>> answer;
        std::vector<std::string> left;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            made = c.disk(data);
            if (made) {
                answer = shell::backup_local_server(*h.home.app);
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(backups, ec)) left.push_back(entry.path().filename());
            }
            done = true;
        });
        const bool in_time = h.home.until([&] { return done.load(); }, std::chrono::seconds(60));
        worker.join();
        if (!made) {
            not_run.add(c.name, "no disk of memory of its own can be mounted here");
            continue;
        }
        ASSERT_TRUE(in_time) << "the backup did not end in its bound";
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->has_value() ? "an archive at " + **answer : answer->error(),
                  places::folder_disk_full_text(places::FolderOfWrite::data, data.string()));
        EXPECT_TRUE(left.empty()) << "left on the disk: " << in_order(left);
        if (!c.room_to_start) {
            // The start was tried all the same, and is told as the full disk.
            ASSERT_TRUE(h.settled(0)) << "the start after the backup did not end";
            EXPECT_EQ(home_phase(*h.home.app), HomePhase::failing) << places::phase_word(home_phase(*h.home.app));
            const auto failure = home_failure(*h.home.app);
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->why, places::HomeFailure::disk) << places::failure_word(failure->why);
            continue;
        }
        // Once the start that follows the work is over, with the new backend's watch.
        ASSERT_TRUE(h.settled(1)) << "the home did not start again";
        EXPECT_EQ(home_phase(*h.home.app), HomePhase::running) << places::phase_word(home_phase(*h.home.app));
        EXPECT_NE(h.backend_pid(), 0) << "no backend runs";
        EXPECT_NE(h.backend_pid(), pid) << "the backend was never stopped for the backup";
    }
    if (not_run) GTEST_SKIP() << not_run;
}

// A log kept elsewhere, through a link in its place, is followed at launch:
// the start goes on, and the backend writes there, to a file emptied first.
TEST(BackendEnd, ALogKeptElsewhereThroughALinkIsFollowed) {
    WatchedHome h("");
    const std::filesystem::path log = h.home.data_dir() / "backend.log";
    const std::filesystem::path elsewhere = h.home.data_dir() / "logs-kept-elsewhere" / "quillmar.log";
    qm::testing::write_file(elsewhere, "the last run's lines\n");
    std::filesystem::create_symlink(elsewhere, log);
    ASSERT_TRUE(h.start());
    EXPECT_TRUE(std::filesystem::is_symlink(log));
    const std::string kept = main::testing::read_file(elsewhere);
    EXPECT_EQ(kept.find("the last run's lines"), std::string::npos) << kept;
    EXPECT_NE(kept.find("launch ticket received"), std::string::npos) << kept;
}

}  // namespace
}  // namespace qm::bring_up
