#include "places/state_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "places/disk_rule.h"
#include "places/places_texts.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace qm::places {

namespace {

// How long a wait for another program sleeps between tries when no close of
// the lock file wakes it sooner.
constexpr std::chrono::milliseconds retry_every{5};

// A lock file this process has locked, and how many nested holders share it.
// An flock belongs to the open file description, so a nested holder must not
// lock (it would wait for itself) nor unlock (it would free its outer holder)
// on a description of its own: it counts here instead.
struct LockedFile {
    dev_t device;
    ino_t inode;
    platform::UniqueFd fd;
    int holders;
};

struct ThreadsLock {
    std::recursive_mutex mutex;
    std::vector<LockedFile> locked;  // touched only by the thread that holds the mutex
};

ThreadsLock& threads_lock() {
    static ThreadsLock lock;
    return lock;
}

std::atomic<platform::Clock*> clock_override{nullptr};

std::vector<LockedFile>::iterator find_locked(dev_t device, ino_t inode) {
    auto& locked = threads_lock().locked;
    return std::find_if(locked.begin(), locked.end(),
                        [&](const LockedFile& file) { return file.device == device && file.inode == inode; });
}

bool try_flock(int fd, std::string& error) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) error = platform::last_os_error_text();
        return false;
    }
}

// Sleeps until the lock file is closed (every holder closes it as it lets
// go), or for `tick` at most. A clock that moves only when told to is slept on
// instead, so that a test's wait costs no real time.
void wait_for_a_close(int closes, std::chrono::nanoseconds tick, platform::Clock& clock) {
    if (closes < 0 || !clock.moves_by_itself()) return clock.sleep_for(tick);
    pollfd watch{closes, POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(tick).count();
    if (::poll(&watch, 1, static_cast<int>(ms)) <= 0) return;
    char events[4096];
    while (::read(closes, events, sizeof events) > 0) {
    }
}

// Another program holds the lock only for its file work: woken by its close
// of the file, this one tries again at once, as a blocking flock would, but
// gives up once the wait is over (an empty error: busy).
std::expected<void, std::string> flock_within_wait(int fd, const fs::path& file, platform::Clock& clock) {
    std::string error;
    if (try_flock(fd, error)) return {};
    if (!error.empty()) return std::unexpected(error);
    const auto give_up = clock.monotonic_now() + state_lock_wait;
    // Watched before the next try, so a close between the two still wakes us.
    platform::UniqueFd closes(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (closes && ::inotify_add_watch(closes.get(), file.c_str(), IN_CLOSE | IN_DONT_FOLLOW) < 0) closes.reset();
    for (;;) {
        if (try_flock(fd, error)) return {};
        if (!error.empty()) return std::unexpected(error);
        const auto now = clock.monotonic_now();
        if (now >= give_up) return std::unexpected(std::string());  // busy: said by the caller
        wait_for_a_close(closes.get(), std::min<std::chrono::nanoseconds>(retry_every, give_up - now), clock);
    }
}

}  // namespace

StateFilesLock::StateFilesLock(StateFilesLock&& other) noexcept
    : threads_(std::move(other.threads_)), device_(other.device_), inode_(other.inode_) {}

StateFilesLock::~StateFilesLock() { unlock(); }

void StateFilesLock::unlock() {
    if (!threads_.owns_lock()) return;
    if (const auto found = find_locked(device_, inode_); found != threads_lock().locked.end()) {
        // Unlocked, not only closed: a child being started meanwhile may still
        // share the description until its exec.
        if (--found->holders == 0) {
            (void)::flock(found->fd.get(), LOCK_UN);
            threads_lock().locked.erase(found);
        }
    }
    threads_.unlock();
}

namespace {

// A lock file that is there and is not ours to use as one (besides a link
// and what is no file, one this user may not write): said with its name,
// never as the system's bare text. A disk that refuses it is the disk's.
bool unusable_lock_error(int error) { return error == EACCES || error == EPERM; }

// What stands where `folder`, or a folder above it, goes and is no folder:
// the nearest such path there is (links followed, as the folder is made).
fs::path no_folder_on_the_way(const fs::path& folder) {
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? folder : at;
        if (at == at.parent_path()) break;
    }
    return folder;
}

StateLockError::Kind kind_of(std::optional<DiskRefusal> refusal) {
    if (!refusal) return StateLockError::Kind::other;
    return *refusal == DiskRefusal::read_only ? StateLockError::Kind::read_only : StateLockError::Kind::disk;
}

}  // namespace

std::expected<StateFilesLock, StateLockError> take_state_files_lock(const fs::path& state_dir) {
    using Kind = StateLockError::Kind;
    std::unique_lock<std::recursive_mutex> threads(threads_lock().mutex);
    if (auto made = make_own_folder(FolderOfWrite::config, state_dir); !made) {
        if (made.error().code == ENOTDIR)
            return std::unexpected(StateLockError{
                Kind::other, config_folder_blocked_text(state_dir.string(), no_folder_on_the_way(state_dir).string())});
        return std::unexpected(StateLockError{kind_of(made.error().disk), std::move(made.error().text)});
    }
    const fs::path file = state_dir / state_lock_name;
    for (int take = 0; take < platform::lock_takes; ++take) {
        auto opened = platform::open_regular_file(file, O_RDWR | O_CREAT, platform::Links::refuse);
        if (!opened) {
            using Found = platform::RegularFileError::Kind;
            const auto& error = opened.error();
            if (error.kind == Found::link || error.kind == Found::not_regular || unusable_lock_error(error.code))
                return std::unexpected(StateLockError{Kind::unusable, state_lock_unusable_text(file.string())});
            return std::unexpected(state_files_write_error(state_dir, platform::OsError{error.code}));
        }
        platform::UniqueFd& fd = opened->fd;
        const struct stat& info = opened->info;
        if (const auto found = find_locked(info.st_dev, info.st_ino); found != threads_lock().locked.end()) {
            ++found->holders;  // this descriptor closes; the outer holder's keeps the flock
            return StateFilesLock(std::move(threads), info.st_dev, info.st_ino);
        }
        if (auto locked = flock_within_wait(fd.get(), file, state_files_clock()); !locked) {
            if (locked.error().empty()) return std::unexpected(StateLockError{Kind::busy, std::string(state_files_busy)});
            return std::unexpected(StateLockError{Kind::other, locked.error()});
        }
        // Replaced while this one waited: another program finds the new file
        // by its name and locks that one, so this lock would keep it from nothing.
        if (!platform::names_open_file(file, fd.get())) {
            (void)::flock(fd.get(), LOCK_UN);
            continue;
        }
        threads_lock().locked.push_back({info.st_dev, info.st_ino, std::move(fd), 1});
        return StateFilesLock(std::move(threads), info.st_dev, info.st_ino);
    }
    return std::unexpected(StateLockError{Kind::busy, std::string(state_files_busy)});
}

StateLockError state_files_write_error(const fs::path& state_dir, platform::OsError error) {
    if (const auto refusal = disk_refusal(error.code))
        return {kind_of(refusal), disk_refusal_text(FolderOfWrite::config, state_dir, *refusal)};
    return {StateLockError::Kind::other, error.text()};
}

std::expected<StateFilesLock, std::string> lock_state_files(const fs::path& state_dir) {
    auto taken = take_state_files_lock(state_dir);
    if (!taken) return std::unexpected(std::move(taken.error().text));
    return std::move(*taken);
}

platform::Clock& state_files_clock() {
    platform::Clock* clock = clock_override.load();
    return clock ? *clock : platform::system_clock();
}

StateFilesClockOverride::StateFilesClockOverride(platform::Clock& clock) : previous_(clock_override.exchange(&clock)) {}

StateFilesClockOverride::~StateFilesClockOverride() { clock_override.store(previous_); }

}  // namespace qm::places
