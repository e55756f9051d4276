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
#include <iterator>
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

// How often the exit looks again at a process inside its exec.
constexpr std::chrono::milliseconds look_again_every{10};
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
    // For a live one: absent, or not yet readable (inside its exec).
    LetRunMark mark;
};

// The inherited children, live or ended, each held by a pidfd; of the live
// ones those not let run on.
std::vector<Found> find_inherited(bool ended, const ProcessFileOpener& open) {
    std::vector<Found> found;
    const auto record = spawned_children::lock();
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        if (!parse_whole_number(std::string_view(entry->d_name), pid) || pid < 2) continue;
        auto wanted = [&]() -> std::optional<std::pair<ProcessStat, LetRunMark>> {
            auto stat = read_process_stat(pid);
            if (!stat || stat->ended() != ended || !inherited(pid, *stat)) return std::nullopt;
            if (ended) return std::pair(*stat, LetRunMark::absent);
            // What a child that was let run on left in its group is let run on
            // too. A process leading its own group is not in such a group:
            // that group's leader was a child of spawn(), never inherited, so
            // this is a new group that was given the old one's id.
            if (stat->group != pid && spawned_children::is_kept_group(stat->group)) return std::nullopt;
            // What we let run on on purpose, and what it started, keeps running.
            const LetRunMark mark = read_let_run_mark(pid, open);
            if (mark == LetRunMark::carried) return std::nullopt;
            return std::pair(*stat, mark);
        };
        // Looked at again once held, so that the process held is the one looked at.
        if (!wanted()) continue;
        UniqueFd pidfd = open_process_fd(pid);
        const auto seen = pidfd ? wanted() : std::nullopt;
        if (seen) found.push_back(Found{pid, seen->first.group, std::move(pidfd), seen->second});
    }
    ::closedir(proc);
    return found;
}

// With looking() held.
std::size_t reap_found_ended() {
    std::size_t reaped = 0;
    for (const Found& zombie : find_inherited(true, open_process_file)) {
        siginfo_t info{};
        if (::waitid(p_pidfd, static_cast<id_t>(zombie.pidfd.get()), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid != 0)
            ++reaped;
    }
    return reaped;
}

bool all_ended_by(const std::vector<Found>& processes, SteadyClock::time_point deadline) {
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

bool has_ended(const Found& process) {
    pollfd watch{.fd = process.pidfd.get(), .events = POLLIN, .revents = 0};
    return ::poll(&watch, 1, 0) > 0;
}

// Waits until one of the processes ends, or `limit` passes.
void wait_for_an_end(const std::vector<Found>& processes, std::chrono::milliseconds limit) {
    std::vector<pollfd> watches;
    for (const Found& process : processes) watches.push_back({.fd = process.pidfd.get(), .events = POLLIN, .revents = 0});
    (void)::poll(watches.data(), watches.size(), static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
}

// Those of the groups that hold a process, ours or not, carrying the mark,
// or inside its exec and so perhaps carrying it.
std::set<pid_t> groups_let_run_on(const std::set<pid_t>& groups, const ProcessFileOpener& open) {
    std::set<pid_t> marked;
    DIR* proc = ::opendir("/proc");
    if (!proc) return marked;
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        if (!parse_whole_number(std::string_view(entry->d_name), pid) || pid < 2) continue;
        const auto stat = read_process_stat(pid);
        if (stat && !stat->ended() && groups.contains(stat->group) && !marked.contains(stat->group) &&
            read_let_run_mark(pid, open) != LetRunMark::absent)
            marked.insert(stat->group);
    }
    ::closedir(proc);
    return marked;
}

// Each process, and the group it is in (while the process is unreaped its
// group's id cannot be given out again), unless a running child of spawn()
// leads that group (what is in it is that child's owner's to end) or
// something let run on, or perhaps let run on, is in it.
void signal_with_groups(const std::vector<Found>& processes, int signal, const ProcessFileOpener& open) {
    if (processes.empty()) return;
    std::set<pid_t> groups;
    for (const Found& process : processes) {
        (void)::syscall(SYS_pidfd_send_signal, process.pidfd.get(), signal, nullptr, 0);
        groups.insert(process.group);
    }
    const std::set<pid_t> let_run = groups_let_run_on(groups, open);
    const auto record = spawned_children::lock();
    for (const pid_t group : groups)
        if (group > 1 && !spawned_children::is_started(group) && !let_run.contains(group))
            (void)::kill(-group, signal);
}

// Ends the processes found: those without the mark at once (SIGTERM, then
// SIGKILL once limits.term is spent), while each one inside its exec is
// looked at again within that same grace and ended as soon as it shows no
// mark, left alone once it shows it, or ended with the rest when the grace
// is spent: the quit takes no longer for it. No wait goes beyond `give_up`.
// Whether any of them ended.
bool end_found(std::vector<Found> found, InheritedEndLimits limits, SteadyClock::time_point give_up,
               const ProcessFileOpener& open) {
    const auto grace_end = std::min(SteadyClock::now() + limits.term, give_up);
    bool any_ended = false;
    std::vector<Found> ending;
    std::vector<Found> unsure;
    for (Found& process : found)
        (process.mark == LetRunMark::absent ? ending : unsure).push_back(std::move(process));
    signal_with_groups(ending, SIGTERM, open);
    while (!unsure.empty()) {
        std::vector<Found> unmarked;
        std::vector<Found> still;
        for (Found& process : unsure) {
            // One that ended is reaped with the rest.
            if (has_ended(process)) {
                any_ended = true;
                continue;
            }
            const LetRunMark mark = read_let_run_mark(process.pid, open);
            if (mark == LetRunMark::absent) unmarked.push_back(std::move(process));
            if (mark == LetRunMark::not_yet_readable) still.push_back(std::move(process));
        }
        signal_with_groups(unmarked, SIGTERM, open);
        std::ranges::move(unmarked, std::back_inserter(ending));
        unsure = std::move(still);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - SteadyClock::now());
        if (unsure.empty() || left.count() <= 0) break;
        wait_for_an_end(unsure, std::min(left, look_again_every));
    }
    if (!all_ended_by(ending, grace_end) || !unsure.empty()) {
        std::ranges::move(unsure, std::back_inserter(ending));
        signal_with_groups(ending, SIGKILL, open);
        (void)all_ended_by(ending, std::min(SteadyClock::now() + limits.kill, give_up));
    }
    return any_ended || std::ranges::any_of(ending, has_ended);
}

// What the environment read shows: whether it holds the mark, and whether
// it was empty.
struct EnvironmentRead {
    bool marked = false;
    bool empty = true;
};

std::optional<EnvironmentRead> read_environment(pid_t pid, const ProcessFileOpener& open) {
    const std::string wanted = std::string(let_run_variable) + "=" + let_run_value();
    UniqueFd fd = open(pid, "environ");
    if (!fd) return std::nullopt;
    // The entries are read as they come, NUL after NUL, keeping of each only
    // the start that still matches: an environment may be large.
    EnvironmentRead read;
    std::string entry;
    bool may_match = true;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            read.marked = read.marked || (may_match && entry == wanted);
            return read;
        }
        read.empty = false;
        for (ssize_t i = 0; i < got && !read.marked; ++i) {
            if (buffer[i] == '\0') {
                read.marked = may_match && entry == wanted;
                entry.clear();
                may_match = true;
            } else if (may_match && entry.size() < wanted.size() && wanted[entry.size()] == buffer[i]) {
                entry.push_back(buffer[i]);
            } else {
                may_match = false;
            }
        }
        if (read.marked) return read;
    }
}

// Whether the process's command line reads empty; nothing when it cannot be read.
std::optional<bool> command_line_empty(pid_t pid, const ProcessFileOpener& open) {
    UniqueFd fd = open(pid, "cmdline");
    if (!fd) return std::nullopt;
    char first;
    for (;;) {
        const ssize_t got = ::read(fd.get(), &first, 1);
        if (got < 0 && errno == EINTR) continue;
        return got == 0;
    }
}

}  // namespace

void let_run_on(Command& command) { command.env_set(std::string(let_run_variable), let_run_value()); }

LetRunMark read_let_run_mark(pid_t pid, const ProcessFileOpener& open) {
    const auto environment = read_environment(pid, open);
    if (!environment) return LetRunMark::absent;
    if (environment->marked) return LetRunMark::carried;
    if (!environment->empty) return LetRunMark::absent;
    // Inside an exec, from the moment the old program's memory is gone until
    // the new one's arguments and environment are set up, both read empty:
    // an empty environment counts only when read again once the command line
    // has shown (as it does for a helper that cleared its environment).
    const auto line_empty = command_line_empty(pid, open);
    if (!line_empty) return LetRunMark::absent;
    if (*line_empty) return LetRunMark::not_yet_readable;
    const auto again = read_environment(pid, open);
    return again && again->marked ? LetRunMark::carried : LetRunMark::absent;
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

bool end_inherited(InheritedEndLimits limits, const ProcessFileOpener& open) {
    std::lock_guard look(looking());
    const auto give_up = SteadyClock::now() + limits.all;
    // What one round ends leaves what it started to us, however deep a chain
    // of sessions goes: another round looks for it while the last one ended
    // something and there is time.
    for (bool ended_some = true; ended_some && SteadyClock::now() < give_up;) {
        auto live = find_inherited(false, open);
        if (live.empty()) break;
        ended_some = end_found(std::move(live), limits, give_up, open);
        // Only now: reaped, they would no longer hold their groups' ids.
        reap_found_ended();
    }
    reap_found_ended();
    return find_inherited(false, open).empty();
}

}  // namespace qm::platform
