// The state-file lock: a load-change-save of one writer never interleaves
// with another's, so neither loses the other's change.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "places/places_texts.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "places/temp_dir.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "records/place_records.h"

namespace qm::places {
namespace {

using qm::testing::TempDir;
using namespace std::chrono_literals;

// Whether the thread sleeps in the kernel waiting on the futex at `word`: the
// first number of /proc/.../syscall is the call (futex), the second its
// first argument (the word waited on).
bool waits_on_futex(pid_t thread, const void* word) {
    std::istringstream in(
        platform::read_file("/proc/self/task/" + std::to_string(thread) + "/syscall", 4096).value_or(""));
    long call = -1;
    unsigned long long address = 0;
    std::string first_argument;
    if (!(in >> call >> first_argument)) return false;
    if (std::sscanf(first_argument.c_str(), "%llx", &address) != 1) return false;
    return call == SYS_futex && address == reinterpret_cast<std::uintptr_t>(word);
}

// Each load-change-save the lock guards, as a test drives it: `change` runs
// inside the update, after its load and before its save.
struct LockedUpdate {
    const char* file;
    std::function<bool(const fs::path& dir, const std::function<void()>& change)> update;
};

const LockedUpdate locked_updates[] = {
    {"local-server.json",
     [](const fs::path& dir, const std::function<void()>& change) {
         return update_local_state(dir, dir, [&](records::LocalState& state) {
                    change();
                    state.nightly = false;
                    return Save::yes;
                })
             .has_value();
     }},
    {"servers.json",
     [](const fs::path& dir, const std::function<void()>& change) {
         return update_server_list(dir, [&](records::ServerList& list) {
                    change();
                    list.servers.push_back("https://b.example");
                    return Save::yes;
                })
             .has_value();
     }},
};

// Deterministic, whatever the machine's load: while the test holds the lock,
// an update on another thread must be found asleep on the lock itself, its
// change not yet run; let go, it runs. An update that skips the lock runs
// its change at once instead.
TEST(StateLock, EveryLockedUpdateWaitsForTheHolderOfTheLock) {
    for (const auto& u : locked_updates) {
        SCOPED_TRACE(u.file);
        TempDir dir;
        std::atomic<bool> changed{false};
        std::atomic<pid_t> updater{0};
        std::future<bool> done;
        {
            const auto held = lock_state_files(dir.path());
            ASSERT_TRUE(held) << held.error();
            // The futex word of a glibc mutex is its first member.
            const void* word = held->mutex()->native_handle();
            done = std::async(std::launch::async, [&] {
                updater = static_cast<pid_t>(::syscall(SYS_gettid));
                return u.update(dir.path(), [&] { changed = true; });
            });
            bool waiting = false;
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (!changed && !waiting && std::chrono::steady_clock::now() < end) {
                std::this_thread::yield();
                waiting = updater != 0 && waits_on_futex(updater, word);
            }
            EXPECT_FALSE(changed.load()) << "the change ran while the test held the lock";
            EXPECT_TRUE(waiting || changed) << "the update neither waited nor ran";
        }
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(done.get());
        EXPECT_TRUE(changed.load());
        EXPECT_TRUE(fs::exists(dir.path() / u.file));
    }
}

TEST(StateLock, AWriterThatLoadedFirstCannotUndoAChangeSavedMeanwhile) {
    TempDir dir;
    records::LocalState held;
    held.installed = held.run = held.held = true;
    held.held_until = 1000;
    ASSERT_TRUE(save_local_state(dir.path(), held));

    // The first writer has loaded the hold and is about to end it; the second
    // (a forgetting stop) arrives while it is between its load and its save.
    std::promise<void> loaded, go_on;
    auto timer = std::async(std::launch::async, [&] {
        return update_local_state(dir.path(), dir.path(), [&](records::LocalState& state) {
            loaded.set_value();
            go_on.get_future().wait();
            if (!state.held || state.held_until != 1000u) return Save::no;
            state.held = false;
            state.held_until.reset();
            return Save::yes;
        });
    });
    loaded.get_future().wait();
    std::atomic<bool> forgot{false};
    auto stop = std::async(std::launch::async, [&] {
        auto result = update_local_state(dir.path(), dir.path(), [&](records::LocalState& state) {
            state.run = state.held = false;
            state.held_until.reset();
            return Save::yes;
        });
        forgot = true;
        return result;
    });
    // The stop waits for the timer's whole change, not only for its load.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(forgot.load());
    go_on.set_value();
    ASSERT_TRUE(timer.get());
    ASSERT_TRUE(stop.get());

    const records::LocalState after = load_local_state(dir.path(), dir.path());
    EXPECT_FALSE(after.run);
    EXPECT_FALSE(after.held);
    EXPECT_FALSE(after.held_until.has_value());
}

TEST(StateLock, AChangeThatRefusesOrSavesNothingLeavesTheFileAsItWas) {
    TempDir dir;
    records::ServerList list;
    list.servers = {"https://a.example"};
    list.current = "https://a.example";
    ASSERT_TRUE(store_server_list(dir.path(), list));
    const std::string before = qm::testing::read_file(dir.path() / "servers.json");

    auto refused = update_server_list(dir.path(), [](records::ServerList& l) -> std::expected<Save, std::string> {
        l.servers.clear();
        return std::unexpected(std::string("no"));
    });
    EXPECT_EQ(refused, std::unexpected(std::string("no")));
    auto kept = update_server_list(dir.path(), [](records::ServerList& l) {
        l.current.reset();
        return Save::no;
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->current, std::nullopt);  // the caller sees what it looked at
    EXPECT_EQ(qm::testing::read_file(dir.path() / "servers.json"), before);
}

// What a second program finds: "held" while anyone holds the state lock of
// the folder, "free" otherwise.
std::string probe_from_another_program(const fs::path& dir) {
    platform::Command probe(QM_STATE_FILES_PEER);
    probe.args({"probe", dir.string()}).stdin_to(platform::Stdio::null()).stdout_to(platform::Stdio::pipe());
    auto child = platform::spawn(probe);
    if (!child) return "not started: " + child.error();
    platform::LineReader lines(child->take_stdout(), 64);
    const auto line = lines.next();
    const auto status = child->wait();
    if (!status || !status->success()) return "probe failed";
    return line && *line ? **line : "no answer";
}

// However the holder spells the folder, a nested holder neither waits for
// it nor, leaving, lets the other programs in before the holder is done.
TEST(StateLock, AHolderOfTheLockMayStillUseTheHelpers) {
    TempDir dir;
    fs::create_directory(dir / "state");
    fs::create_directory_symlink(dir / "state", dir / "link");
    for (const fs::path& spelling : {dir / "state", dir / "state" / ".", dir / "link"}) {
        SCOPED_TRACE(spelling.string());
        {
            const auto held = lock_state_files(spelling);
            ASSERT_TRUE(held) << held.error();
            auto saved = update_local_state(dir / "state", dir / "state", [](records::LocalState& state) {
                state.nightly = !state.nightly;
                return Save::yes;
            });
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(probe_from_another_program(dir / "state"), "held");
        }
        EXPECT_EQ(probe_from_another_program(dir / "state"), "free");
    }
    EXPECT_FALSE(load_local_state(dir / "state", dir / "state").nightly);  // changed three times
}

// Every way into the state files, as another program's hold meets it.
struct WayIn {
    const char* name;
    std::function<std::expected<void, std::string>(const fs::path& dir)> call;
};

std::expected<void, std::string> done_or(const auto& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

const WayIn ways_in[] = {
    {"lock_state_files", [](const fs::path& dir) { return done_or(lock_state_files(dir)); }},
    {"update_local_state",
     [](const fs::path& dir) {
         return done_or(update_local_state(dir, dir, [](records::LocalState& state) {
             state.copy_to = "/elsewhere";
             return Save::yes;
         }));
     }},
    {"update_server_list",
     [](const fs::path& dir) {
         return done_or(update_server_list(dir, [](records::ServerList& list) {
             list.servers.push_back("https://b.example");
             return Save::yes;
         }));
     }},
    {"save_local_state", [](const fs::path& dir) { return save_local_state(dir, records::LocalState{}); }},
    {"store_server_list", [](const fs::path& dir) { return store_server_list(dir, records::ServerList{}); }},
};

// Another program keeps the lock: each way in waits the whole bounded wait
// (on a clock that moves as it sleeps), then answers the sentence and
// changes nothing; once the holder lets go, each goes through.
TEST(StateLock, AnotherProgramHoldingTheLockPastTheWaitGetsTheBusySentence) {
    TempDir dir;
    records::LocalState state;
    state.installed = state.held = true;
    ASSERT_TRUE(save_local_state(dir.path(), state));
    ASSERT_TRUE(store_server_list(dir.path(), {"https://a.example", {"https://a.example"}}));
    const std::string local_before = qm::testing::read_file(dir / "local-server.json");
    const std::string servers_before = qm::testing::read_file(dir / "servers.json");

    platform::Command holder(QM_CHILD_PROBE);
    holder.args({"lock", (dir / "state.lock").string()});
    holder.stdin_to(platform::Stdio::pipe()).stdout_to(platform::Stdio::pipe());
    auto child = platform::spawn(holder);
    ASSERT_TRUE(child.has_value()) << child.error();
    platform::UniqueFd input = child->take_stdin();
    platform::LineReader lines(child->take_stdout(), 64);
    ASSERT_EQ(lines.next().value(), std::optional<std::string>("locked"));

    for (const auto& way : ways_in) {
        SCOPED_TRACE(way.name);
        platform::FakeClock clock;
        const StateFilesClockOverride waits_on(clock);
        EXPECT_EQ(way.call(dir.path()), std::unexpected(std::string(state_files_busy)));
        EXPECT_GE(clock.slept(), state_lock_wait);
        EXPECT_EQ(qm::testing::read_file(dir / "local-server.json"), local_before);
        EXPECT_EQ(qm::testing::read_file(dir / "servers.json"), servers_before);
    }

    input.reset();
    ASSERT_TRUE(child->wait()->success());
    for (const auto& way : ways_in) {
        SCOPED_TRACE(way.name);
        const auto went = way.call(dir.path());
        EXPECT_TRUE(went) << went.error();
    }
}

// Two programs change both files as fast as they can while a third reads
// them: every change goes through, no read finds a part of a file, and
// nothing a writer set is lost: the shared count has every step of both.
TEST(StateFilesAcrossPrograms, TwoProgramsChangingBothFilesLoseNothingAndNoReaderSeesAPart) {
    constexpr int changes = 150;
    // A writer that ended early fails below, not the test program at "go".
    platform::ignore_sigpipe();
    TempDir dir;
    const fs::path state_dir = dir / "state";
    records::LocalState seeded;
    seeded.installed = seeded.run = true;
    seeded.url = "http://127.0.0.1:8123";
    seeded.public_url = "https://home.example";
    seeded.reach_port = 0;
    ASSERT_TRUE(save_local_state(state_dir, seeded));
    ASSERT_TRUE(store_server_list(state_dir, {"https://seed.example", {"https://seed.example"}}));

    std::vector<platform::Child> writers;
    std::vector<platform::UniqueFd> go;
    for (const std::string tag : {"a", "b"}) {
        platform::Command writer(QM_STATE_FILES_PEER);
        writer.args({"hammer", state_dir.string(), tag, std::to_string(changes)});
        writer.stdin_to(platform::Stdio::pipe()).stdout_to(platform::Stdio::null());
        writer.stderr_to(platform::Stdio::append_to(dir / (tag + ".log")));
        auto child = platform::spawn(writer);
        ASSERT_TRUE(child.has_value()) << child.error();
        go.push_back(child->take_stdin());
        writers.push_back(std::move(*child));
    }

    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::vector<std::string> parts;
    std::thread reader([&] {
        do {
            for (const char* name : {"local-server.json", "servers.json"}) {
                const auto text = platform::read_file(state_dir / name, 1 << 20);
                const bool whole = text && (std::string_view(name) == "servers.json"
                                                ? records::parse_server_list(*text).has_value()
                                                : records::parse_local_state(*text).has_value());
                if (!whole) parts.push_back(std::string(name) + ": " + (text ? *text : text.error()));
                ++reads;
            }
        } while (writing);
    });
    // The reader reads before the writers start and until they are done; both
    // writers start together, so their changes interleave.
    const auto reading_by = std::chrono::steady_clock::now() + 20s;
    while (reads == 0 && std::chrono::steady_clock::now() < reading_by) std::this_thread::yield();
    for (auto& input : go) ASSERT_TRUE(platform::write_all(input.get(), "go\n"));
    go.clear();
    for (auto& writer : writers) {
        const auto status = writer.wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->success()) << status->to_string();
    }
    writing = false;
    reader.join();

    EXPECT_EQ(qm::testing::read_file(dir / "a.log"), "");
    EXPECT_EQ(qm::testing::read_file(dir / "b.log"), "");
    EXPECT_EQ(parts, std::vector<std::string>{});

    records::LocalState expected = seeded;
    expected.reach_port = 2 * changes;
    expected.held = true;
    expected.held_until = changes;
    expected.owner_name = "a-" + std::to_string(changes);
    expected.copy_to = "/b/" + std::to_string(changes);
    expected.nightly = changes % 2 == 0;
    expected.owner_email = "b-" + std::to_string(changes);
    EXPECT_EQ(records::parse_local_state(qm::testing::read_file(state_dir / "local-server.json")), expected);

    auto list = records::parse_server_list(qm::testing::read_file(state_dir / "servers.json"));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->current, "https://seed.example");
    std::sort(list->servers.begin(), list->servers.end());
    EXPECT_EQ(list->servers, (std::vector<std::string>{"https://a-" + std::to_string(changes) + ".example",
                                                       "https://b-" + std::to_string(changes) + ".example",
                                                       "https://seed.example"}));

    // No temporary of a save was left, and nothing was taken for unreadable.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state_dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"local-server.json", "servers.json", "state.lock"}));
}

// Whether the process `pid` has the file `file` (by its device and inode) open.
bool has_open(pid_t pid, const struct stat& file) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        struct stat open {};
        if (::stat(entry.path().c_str(), &open) == 0 && open.st_dev == file.st_dev && open.st_ino == file.st_ino)
            return true;
    }
    return false;
}

// Polls `done` until it holds, for `bound` at most; whether it did.
bool holds_within(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The lock file replaced under its name while another program waits on it:
// once let go, that program's lock would be on a file nobody else finds by
// its name, while this one saves under the new file. It takes the new file
// and waits for this save, so neither change is lost.
TEST(StateFilesAcrossPrograms, ALockFileReplacedWhileAnotherProgramWaitsLosesNoChange) {
    constexpr auto bound = 20s;
    TempDir dir;
    const fs::path state_dir = dir / "state";
    records::LocalState seeded;
    seeded.reach_port = 0;
    ASSERT_TRUE(save_local_state(state_dir, seeded));
    const fs::path lock = state_dir / state_lock_name;
    auto outer = take_state_files_lock(state_dir);
    ASSERT_TRUE(outer.has_value()) << outer.error().text;
    struct stat first {};
    ASSERT_EQ(::stat(lock.c_str(), &first), 0);

    platform::Command step(QM_STATE_FILES_PEER);
    step.args({"step", state_dir.string()});
    step.stdin_to(platform::Stdio::null()).stdout_to(platform::Stdio::null());
    step.stderr_to(platform::Stdio::append_to(dir / "peer.log"));
    auto peer = platform::spawn(step);
    ASSERT_TRUE(peer.has_value()) << peer.error();
    const pid_t pid = peer->id();
    ASSERT_TRUE(holds_within([&] { return has_open(pid, first); }, bound))
        << "the other program never opened the lock file";

    qm::testing::write_file(dir / "new.lock", "");
    ASSERT_EQ(::rename((dir / "new.lock").c_str(), lock.c_str()), 0);
    struct stat second {};
    ASSERT_EQ(::stat(lock.c_str(), &second), 0);
    bool peer_moved_on = false;
    // This change holds the new file; the first one is let go after its load.
    const auto changed = update_local_state(state_dir, state_dir, [&](records::LocalState& state) {
        outer->unlock();
        peer_moved_on = holds_within([&] { return has_open(pid, second) || peer->has_ended().value_or(true); }, bound);
        state.reach_port = static_cast<std::uint16_t>(state.reach_port.value_or(0) + 1);
        return Save::yes;
    });
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_TRUE(peer_moved_on) << "the other program neither took the new file nor ended";
    const auto status = peer->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->to_string() << ": " << qm::testing::read_file(dir / "peer.log");
    EXPECT_EQ(load_local_state(state_dir, state_dir).reach_port, std::optional<std::uint16_t>(2))
        << "one of the two changes was lost";
}

// What is no folder where the configuration folder, or one above it, goes
// is named as itself with what to do, never as the system's text, for the
// lock and every save through it; it is left as it was.
TEST(StateLock, WhatIsNoFolderInTheConfigurationFoldersWayIsNamed) {
    struct Case {
        const char* name;
        fs::path state;      // the configuration folder, under the test's folder
        fs::path in_the_way; // what is made there, under the test's folder
        bool pipe;
    };
    const Case cases[] = {
        {"a file at the folder", "state", "state", false},
        {"a pipe at the folder", "state", "state", true},
        {"a file at a folder above it", "above/blocker/state", "above/blocker", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path state_dir = dir / c.state;
        const fs::path in_the_way = dir / c.in_the_way;
        fs::create_directories(in_the_way.parent_path());
        if (c.pipe) {
            ASSERT_EQ(::mkfifo(in_the_way.c_str(), 0600), 0);
        } else {
            qm::testing::write_file(in_the_way, "mine");
        }
        const std::string said = config_folder_blocked_text(state_dir.string(), in_the_way.string());
        const auto taken = take_state_files_lock(state_dir);
        ASSERT_FALSE(taken.has_value());
        EXPECT_EQ(taken.error().text, said);
        const auto saved = save_local_state(state_dir, records::LocalState{});
        EXPECT_EQ(saved ? std::string("saved") : saved.error(), said);
        const auto stored = store_server_list(state_dir, records::ServerList{});
        EXPECT_EQ(stored ? std::string("stored") : stored.error(), said);
        EXPECT_EQ(fs::symlink_status(in_the_way).type(), c.pipe ? fs::file_type::fifo : fs::file_type::regular);
        if (!c.pipe) {
            EXPECT_EQ(qm::testing::read_file(in_the_way), "mine");
        }
    }
}

}  // namespace
}  // namespace qm::places
