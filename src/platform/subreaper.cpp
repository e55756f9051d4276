#include "platform/subreaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/random.h"
#include "platform/spawned_children.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace qm::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the exit looks again for what the ended ones left to us.
constexpr int end_rounds = 3;
// waitid's id type for a pidfd (Linux 5.4), which older headers lack.
constexpr auto p_pidfd = static_cast<idtype_t>(3);

// One look at a time: an inherited child is reaped only under it, so a
// process group named by a member found in a look keeps its id while the
// look signals it.
std::mutex& looking() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// This run's mark: drawn once, so that no other program or earlier run can have it.
const std::string& let_run_value() {
    static const auto* value = new std::string([] {
        if (auto drawn = random_hex(16)) return *drawn;
        // Without the random source, this process's id and start tell the run apart.
        const auto self = read_process_stat(::getpid());
        return std::to_string(::getpid()) + "-" + std::to_string(self ? self->start : 0);
    }());
    return *value;
}

// A child of ours that spawn() did not start and that is outside our own
// process group. With the record's lock held.
bool inherited(pid_t pid, const ProcessStat& stat) {
    return stat.parent == ::getpid() && stat.group != ::getpgrp() && !spawned_children::is_started(pid);
}

struct Found {
    pid_t pid;
    pid_t group;
    UniqueFd pidfd;
};

// The inherited children, live or ended, each held by a pidfd.
std::vector<Found> find_inherited(bool ended) {
    std::vector<Found> found;
    const auto record = spawned_children::lock();
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        if (!parse_whole_number(std::string_view(entry->d_name), pid) || pid < 2) continue;
        auto wanted = [&]() -> std::optional<ProcessStat> {
            auto stat = read_process_stat(pid);
            if (!stat || stat->ended() != ended || !inherited(pid, *stat)) return std::nullopt;
            // What a child that was let run on left in its group is let run on
            // too. A process leading its own group is not in such a group:
            // that group's leader was a child of spawn(), never inherited, so
            // this is a new group that was given the old one's id.
            if (!ended && stat->group != pid && spawned_children::is_kept_group(stat->group)) return std::nullopt;
            // What we let run on on purpose, and what it started, keeps running.
            if (!ended && carries_let_run_mark(pid)) return std::nullopt;
            return stat;
        };
        // Looked at again once held, so that the process held is the one looked at.
        if (!wanted()) continue;
        UniqueFd pidfd = open_process_fd(pid);
        const auto stat = pidfd ? wanted() : std::nullopt;
        if (stat) found.push_back(Found{pid, stat->group, std::move(pidfd)});
    }
    ::closedir(proc);
    return found;
}

// With looking() held.
std::size_t reap_found_ended() {
    std::size_t reaped = 0;
    for (const Found& zombie : find_inherited(true)) {
        siginfo_t info{};
        if (::waitid(p_pidfd, static_cast<id_t>(zombie.pidfd.get()), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid != 0)
            ++reaped;
    }
    return reaped;
}

bool all_ended_within(const std::vector<Found>& processes, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    for (const Found& process : processes) {
        pollfd watch{.fd = process.pidfd.get(), .events = POLLIN, .revents = 0};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            const int ready = ::poll(&watch, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready > 0) break;
            if (ready == 0 || errno != EINTR) return false;
        }
    }
    return true;
}

// Those of the groups that hold a process, ours or not, carrying the mark.
std::set<pid_t> groups_let_run_on(const std::set<pid_t>& groups) {
    std::set<pid_t> marked;
    DIR* proc = ::opendir("/proc");
    if (!proc) return marked;
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        if (!parse_whole_number(std::string_view(entry->d_name), pid) || pid < 2) continue;
        const auto stat = read_process_stat(pid);
        if (stat && !stat->ended() && groups.contains(stat->group) && !marked.contains(stat->group) &&
            carries_let_run_mark(pid))
            marked.insert(stat->group);
    }
    ::closedir(proc);
    return marked;
}

// Each process, and the group it is in (while the process is unreaped its
// group's id cannot be given out again), unless a running child of spawn()
// leads that group (what is in it is that child's owner's to end) or
// something let run on is in it.
void signal_with_groups(const std::vector<Found>& processes, int signal) {
    std::set<pid_t> groups;
    for (const Found& process : processes) {
        (void)::syscall(SYS_pidfd_send_signal, process.pidfd.get(), signal, nullptr, 0);
        groups.insert(process.group);
    }
    const std::set<pid_t> let_run = groups_let_run_on(groups);
    const auto record = spawned_children::lock();
    for (const pid_t group : groups)
        if (group > 1 && !spawned_children::is_started(group) && !let_run.contains(group))
            (void)::kill(-group, signal);
}

}  // namespace

void let_run_on(Command& command) { command.env_set(std::string(let_run_variable), let_run_value()); }

bool carries_let_run_mark(pid_t pid) {
    const std::string wanted = std::string(let_run_variable) + "=" + let_run_value();
    const std::string file = "/proc/" + std::to_string(pid) + "/environ";
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    // The entries are read as they come, NUL after NUL, keeping of each only
    // the start that still matches: an environment may be large.
    std::string entry;
    bool may_match = true;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return may_match && entry == wanted;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\0') {
                if (may_match && entry == wanted) return true;
                entry.clear();
                may_match = true;
            } else if (may_match && entry.size() < wanted.size() && wanted[entry.size()] == buffer[i]) {
                entry.push_back(buffer[i]);
            } else {
                may_match = false;
            }
        }
    }
}

std::expected<void, OsError> become_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return std::unexpected(OsError::last());
    return {};
}

bool is_subreaper() {
    int flag = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
}

std::size_t reap_inherited() {
    // Nothing has ended that is waiting to be reaped (the usual case): no
    // need to look through every process.
    siginfo_t waiting{};
    if (::waitid(P_ALL, 0, &waiting, WEXITED | WNOHANG | WNOWAIT) != 0 || waiting.si_pid == 0) return 0;
    std::lock_guard look(looking());
    return reap_found_ended();
}

bool end_inherited(InheritedEndLimits limits) {
    std::lock_guard look(looking());
    for (int round = 0; round < end_rounds; ++round) {
        const auto live = find_inherited(false);
        if (live.empty()) break;
        signal_with_groups(live, SIGTERM);
        if (!all_ended_within(live, limits.term)) {
            signal_with_groups(live, SIGKILL);
            (void)all_ended_within(live, limits.kill);
        }
        // Only now: reaped, they would no longer hold their groups' ids.
        reap_found_ended();
    }
    reap_found_ended();
    return find_inherited(false).empty();
}

}  // namespace qm::platform
