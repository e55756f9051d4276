// The state-file lock: a load-change-save of one writer never interleaves
// with another's, so neither loses the other's change.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "places/state_files.h"
#include "places/state_lock.h"
#include "places/temp_dir.h"
#include "platform/files.h"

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
            const StateFilesLock held = lock_state_files();
            // The futex word of a glibc mutex is its first member.
            const void* word = held.mutex()->native_handle();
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

TEST(StateLock, AHolderOfTheLockMayStillUseTheHelpers) {
    TempDir dir;
    const StateFilesLock held = lock_state_files();
    auto saved = update_local_state(dir.path(), dir.path(), [](records::LocalState& state) {
        state.nightly = false;
        return Save::yes;
    });
    ASSERT_TRUE(saved);
    EXPECT_FALSE(load_local_state(dir.path(), dir.path()).nightly);
}

}  // namespace
}  // namespace qm::places
