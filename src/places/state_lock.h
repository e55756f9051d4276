#pragma once
// One lock for every load-change-save of local-server.json and servers.json.
// Without it, two writers that each load, change and save the same file lose
// one another's change: a hold timer that has loaded the state, then a
// forgetting stop that saves, then the timer's save would bring the forgotten
// home back.
//
// It holds across the threads of this process (a recursive mutex) and across
// programs on the same profile (an flock on <state>/state.lock). Another
// program is waited for at most state_lock_wait; the threads of this one as
// long as they hold it, which is only for file work.
//
// The lock is held only for the file work: never while taking ConnectionGate,
// starting a process, showing a dialog or emitting an event. It is recursive,
// so a caller that holds it across both files may still use the helpers.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/os_error.h"

namespace qm::places {

namespace fs = std::filesystem;

// How long a change waits for another program that holds the lock.
inline constexpr std::chrono::seconds state_lock_wait{5};

// The lock file beside the state files.
inline constexpr std::string_view state_lock_name = "state.lock";

// Why the lock could not be taken, or a state file saved, for a caller that
// tells the kinds apart.
struct StateLockError {
    enum class Kind {
        busy,       // another program held it for all of state_lock_wait
        unusable,   // the lock file is a link, a folder or not writable
        read_only,  // the configuration folder's disk is mounted read-only
        disk,       // the configuration folder's disk is full
        other,      // the folder could not be made, or the system refused otherwise
    };
    Kind kind = Kind::other;
    std::string text;
};

// Holds the lock until it goes or unlock() is called.
class StateFilesLock {
public:
    StateFilesLock(StateFilesLock&& other) noexcept;
    StateFilesLock& operator=(StateFilesLock&&) = delete;
    StateFilesLock(const StateFilesLock&) = delete;
    StateFilesLock& operator=(const StateFilesLock&) = delete;
    ~StateFilesLock();

    void unlock();
    // The in-process mutex held, as std::unique_lock::mutex() answers it.
    std::recursive_mutex* mutex() const { return threads_.mutex(); }

private:
    friend std::expected<StateFilesLock, StateLockError> take_state_files_lock(const fs::path& state_dir);
    StateFilesLock(std::unique_lock<std::recursive_mutex> threads, dev_t device, ino_t inode)
        : threads_(std::move(threads)), device_(device), inode_(inode) {}

    std::unique_lock<std::recursive_mutex> threads_;
    dev_t device_;  // which lock file: the same folder may be spelt in several ways
    ino_t inode_;
};

// Takes the lock of the state files in state_dir (made when missing). As
// FileLock does, it holds only once the lock file it locked is still the one
// the name gives (platform::names_open_file), else takes the new one. Fails
// with state_files_busy when another program held it for all of
// state_lock_wait, with state_lock_unusable_text (naming the file) when the
// lock file is a link, a folder or not writable, with
// config_folder_blocked_text where what is no folder stands in the folder's
// way, with the configuration folder's sentence of the disk rule
// (disk_rule.h) where its disk refused the lock file or the folder, or with
// the system's text.
std::expected<StateFilesLock, StateLockError> take_state_files_lock(const fs::path& state_dir);
// The same, answering the text alone.
std::expected<StateFilesLock, std::string> lock_state_files(const fs::path& state_dir);

// A write into the configuration folder `state_dir` that the system refused
// with `error`: the disk rule's kind and sentence where the disk refused it,
// else `other` with the system's text.
StateLockError state_files_write_error(const fs::path& state_dir, platform::OsError error);

// The clock the state files' work reads: the wait for another program's lock
// and the time in the name of an unreadable file kept aside. The real one,
// except while a test's override lives.
platform::Clock& state_files_clock();
class StateFilesClockOverride {
public:
    explicit StateFilesClockOverride(platform::Clock& clock);
    ~StateFilesClockOverride();
    StateFilesClockOverride(const StateFilesClockOverride&) = delete;
    StateFilesClockOverride& operator=(const StateFilesClockOverride&) = delete;

private:
    platform::Clock* previous_;
};

}  // namespace qm::places
