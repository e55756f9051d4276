// The state-file lock: a load-change-save of one writer never interleaves
// with another's, so neither loses the other's change.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "places/state_files.h"
#include "places/state_lock.h"
#include "places/temp_dir.h"

namespace qm::places {
namespace {

using qm::testing::TempDir;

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
