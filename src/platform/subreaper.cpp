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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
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
// How often it looks whether the processes it stopped show stopped.
constexpr std::chrono::milliseconds look_stopped_every{1};
// waitid's id type for a pidfd (Linux 5.4), which older headers lack.
constexpr auto p_pidfd = static_cast<idtype_t>(3);

// One look at a time: an inherited child is reaped only under it.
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

// A process held by a pidfd: while the pidfd shows it live, its id names it and no other.
struct Held {
    pid_t pid;
    UniqueFd pidfd;
};

bool has_ended(const UniqueFd& pidfd) {
    pollfd watch{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
    return ::poll(&watch, 1, 0) > 0;
}

// To the one process the pidfd holds, never to a group: once it has ended
// nothing else gets it, whoever has its id by then.
void send(const UniqueFd& pidfd, int signal) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0);
}

// A live process of our tree that is ours to end.
struct Found {
    pid_t pid;
    UniqueFd pidfd;
    // Absent, or not yet readable (inside its exec).
    LetRunMark mark;
};

// Each process's children, as /proc shows them now.
struct Processes {
    std::map<pid_t, std::vector<pid_t>> live_children;
    // Those that have ended and are not reaped yet, by parent: (id, start).
    std::map<pid_t, std::vector<std::pair<pid_t, std::uint64_t>>> ended_children;
};

Processes read_processes() {
    Processes processes;
    DIR* proc = ::opendir("/proc");
    if (!proc) return processes;
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        if (!parse_whole_number(std::string_view(entry->d_name), pid) || pid < 2) continue;
        const auto stat = read_process_stat(pid);
        if (!stat) continue;
        if (stat->ended())
            processes.ended_children[stat->parent].emplace_back(pid, stat->start);
        else
            processes.live_children[stat->parent].push_back(pid);
    }
    ::closedir(proc);
    return processes;
}

// The ends a look has seen in our tree, each (id, start).
using EndsSeen = std::set<std::pair<pid_t, std::uint64_t>>;

// What one look at our tree found.
struct Look {
    // The live processes of our tree that are ours to end, each held by a pidfd.
    std::vector<Found> found;
    // Whether a process moved on while looked at (ended, or given to another
    // parent), or one ended that no earlier look saw ended: what it started
    // may have come to its new parent where the look had passed already.
    bool moved = false;
};

// Our inherited children, and below each of them that shows no mark all its
// descendants. Never below a process that carries the mark or may (inside its
// exec), nor below one in the group of a child let run on: it and everything
// below it are left, marked or not.
Look look_at_tree(const ProcessFileOpener& open, EndsSeen& ends_seen) {
    Look look;
    std::vector<Found>& found = look.found;
    Processes processes = read_processes();
    auto& tree = processes.live_children;
    const auto note_ends_below = [&](pid_t parent) {
        for (const auto& end : processes.ended_children[parent]) look.moved = ends_seen.insert(end).second || look.moved;
    };
    note_ends_below(::getpid());
    const auto record = spawned_children::lock();
    struct Next {
        pid_t pid;
        // Its parent among those found; none for a child of ours.
        std::optional<std::size_t> parent;
    };
    std::vector<Next> next;
    for (const pid_t child : tree[::getpid()]) next.push_back({child, std::nullopt});
    while (!next.empty()) {
        const Next at = next.back();
        next.pop_back();
        const pid_t parent = at.parent ? found[*at.parent].pid : ::getpid();
        auto wanted = [&]() -> std::optional<LetRunMark> {
            const auto stat = read_process_stat(at.pid);
            if (!stat || stat->ended() || stat->parent != parent) {
                look.moved = true;
                return std::nullopt;
            }
            if (stat->group == ::getpgrp() || (!at.parent && !inherited(at.pid, *stat))) return std::nullopt;
            // What a child that was let run on left in its group is let run on
            // too. A process leading its own group is not in such a group:
            // that group's leader was a child of spawn(), never inherited, so
            // this is a new group that was given the old one's id.
            if (stat->group != at.pid && spawned_children::is_kept_group(stat->group)) return std::nullopt;
            // What we let run on on purpose, and what it started, keeps running.
            const LetRunMark mark = read_let_run_mark(at.pid, open);
            if (mark == LetRunMark::carried) return std::nullopt;
            return mark;
        };
        // Looked at again once held, so that the process held is the one
        // looked at; and its parent still live, so that its parent's id still
        // named the one found.
        if (!wanted()) continue;
        UniqueFd pidfd = open_process_fd(at.pid);
        const auto mark = pidfd ? wanted() : std::nullopt;
        if (!pidfd || has_ended(pidfd) || (at.parent && has_ended(found[*at.parent].pidfd))) {
            look.moved = true;
            continue;
        }
        if (!mark) continue;
        found.push_back(Found{at.pid, std::move(pidfd), *mark});
        if (*mark != LetRunMark::absent) continue;
        note_ends_below(at.pid);
        for (const pid_t child : tree[at.pid]) next.push_back({child, found.size() - 1});
    }
    return look;
}

std::vector<Found> find_ours_to_end(const ProcessFileOpener& open) {
    EndsSeen ends_seen;
    return look_at_tree(open, ends_seen).found;
}

// Our inherited children that have ended, each held by a pidfd. With looking() held.
std::vector<Held> find_inherited_ended() {
    std::vector<Held> found;
    const auto record = spawned_children::lock();
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        if (!parse_whole_number(std::string_view(entry->d_name), pid) || pid < 2) continue;
        const auto wanted = [&] {
            const auto stat = read_process_stat(pid);
            return stat && stat->ended() && inherited(pid, *stat);
        };
        if (!wanted()) continue;
        // Looked at again once held, so that the process held is the one looked at.
        UniqueFd pidfd = open_process_fd(pid);
        if (pidfd && wanted()) found.push_back(Held{pid, std::move(pidfd)});
    }
    ::closedir(proc);
    return found;
}

// With looking() held.
std::size_t reap_found_ended() {
    std::size_t reaped = 0;
    for (const Held& zombie : find_inherited_ended()) {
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

// Waits until one of the processes ends, or `limit` passes.
void wait_for_an_end(const std::vector<Found>& processes, std::chrono::milliseconds limit) {
    std::vector<pollfd> watches;
    for (const Found& process : processes) watches.push_back({.fd = process.pidfd.get(), .events = POLLIN, .revents = 0});
    (void)::poll(watches.data(), watches.size(), static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
}

bool stopped_or_ended(const Found& process) {
    if (has_ended(process.pidfd)) return true;
    const auto stat = read_process_stat(process.pid);
    return !stat || stat->ended() || stat->state == 'T' || stat->state == 't';
}

// Stops every process of our tree that is ours to end and shows no mark,
// and looks again until a look finds none of them running and none moved on
// while looked at: stopped, none can start another, so that ending them
// leaves nothing they started behind. One
// inside its exec is not stopped: it may turn out to carry the mark. What the
// last look found; the pidfds of those stopped go to `stopped`.
std::vector<Found> stop_tree(const ProcessFileOpener& open, SteadyClock::time_point deadline,
                             std::vector<Held>& stopped, EndsSeen& ends_seen) {
    for (;;) {
        Look look = look_at_tree(open, ends_seen);
        std::vector<const Found*> stopping;
        for (const Found& process : look.found)
            if (process.mark == LetRunMark::absent && !stopped_or_ended(process)) stopping.push_back(&process);
        if ((stopping.empty() && !look.moved) || SteadyClock::now() >= deadline) return std::move(look.found);
        for (const Found* process : stopping) {
            send(process->pidfd, SIGSTOP);
            stopped.push_back(Held{process->pid, UniqueFd(::fcntl(process->pidfd.get(), F_DUPFD_CLOEXEC, 0))});
        }
        // Until each shows stopped, a fork it is inside may still bring a child.
        while (SteadyClock::now() < deadline &&
               !std::ranges::all_of(stopping, [](const Found* process) { return stopped_or_ended(*process); }))
            std::this_thread::sleep_for(look_stopped_every);
    }
}

// Ends one round's processes: those without the mark, stopped, get SIGTERM
// and SIGCONT at once, and SIGKILL once limits.term is spent, while each
// one inside its exec is looked at again within that same grace and ended as
// soon as it shows no mark, left alone once it shows it, or killed with the
// rest when the grace is spent: the quit takes no longer for it. No wait goes
// beyond `give_up`.
void end_round(std::vector<Found> found, InheritedEndLimits limits, SteadyClock::time_point give_up,
               const ProcessFileOpener& open) {
    const auto grace_end = std::min(SteadyClock::now() + limits.term, give_up);
    std::vector<Found> ending;
    std::vector<Found> unsure;
    for (Found& process : found)
        (process.mark == LetRunMark::absent ? ending : unsure).push_back(std::move(process));
    const auto terminate = [](const Found& process) {
        send(process.pidfd, SIGTERM);
        send(process.pidfd, SIGCONT);
    };
    std::ranges::for_each(ending, terminate);
    while (!unsure.empty()) {
        std::vector<Found> still;
        for (Found& process : unsure) {
            if (has_ended(process.pidfd)) continue;
            const LetRunMark mark = read_let_run_mark(process.pid, open);
            if (mark == LetRunMark::absent) {
                send(process.pidfd, SIGSTOP);
                terminate(process);
                ending.push_back(std::move(process));
            }
            if (mark == LetRunMark::not_yet_readable) still.push_back(std::move(process));
        }
        unsure = std::move(still);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - SteadyClock::now());
        if (unsure.empty() || left.count() <= 0) break;
        wait_for_an_end(unsure, std::min(left, look_again_every));
    }
    if (!all_ended_by(ending, grace_end) || !unsure.empty()) {
        std::ranges::move(unsure, std::back_inserter(ending));
        for (const Found& process : ending) send(process.pidfd, SIGKILL);
        (void)all_ended_by(ending, std::min(SteadyClock::now() + limits.kill, give_up));
    }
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
    std::vector<Held> stopped;
    EndsSeen ends_seen;
    // What a round ends may start more as it ends, or leave more to us: the
    // look goes on while any of it lives, within limits.all.
    while (SteadyClock::now() < give_up) {
        std::vector<Found> found = stop_tree(open, give_up, stopped, ends_seen);
        if (found.empty()) break;
        end_round(std::move(found), limits, give_up, open);
        // Only now: reaped, they would no longer hold their ids.
        reap_found_ended();
    }
    // At the bound, what still lives is stopped where it stands and killed,
    // so that it starts nothing more.
    const auto last = SteadyClock::now() + limits.kill;
    if (const std::vector<Found> left = stop_tree(open, last, stopped, ends_seen); !left.empty()) {
        for (const Found& process : left) send(process.pidfd, SIGKILL);
        (void)all_ended_by(left, last);
    }
    // Nothing is left stopped, whatever the bound cut short.
    for (const Held& process : stopped)
        if (!has_ended(process.pidfd)) send(process.pidfd, SIGCONT);
    reap_found_ended();
    return find_ours_to_end(open).empty();
}

}  // namespace qm::platform
