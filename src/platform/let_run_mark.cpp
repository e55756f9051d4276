#include "platform/let_run_mark.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process_tree.h"
#include "platform/random.h"

namespace qm::platform {

namespace {

// The sessions and the groups a marked process led, each with its leader's
// start: what is left in one after its leader has ended was started by what
// we let run on, and is let run on too (a program the user opened that
// cleared its child's environment and ended). A lock of their own, not the
// look's: a start and the reaping of a child let run on note them while the
// exit looks.
struct LetRunLeaders {
    std::mutex mutex;
    std::map<pid_t, std::uint64_t> sessions;
    std::map<pid_t, std::uint64_t> groups;
};
LetRunLeaders& let_run_leaders() {
    static auto* leaders = new LetRunLeaders;
    return *leaders;
}

// Whether the session or group `id` was led by a marked process, and no other
// process has led it since: once its id is given out again, a new leader's
// session or group is not the one noted, and the note goes. With the notes' lock held.
bool led_by_let_run(std::map<pid_t, std::uint64_t>& noted, pid_t id, bool session) {
    const auto at = noted.find(id);
    if (at == noted.end()) return false;
    const auto leader = read_process_stat(id);
    if (leader && !leader->ended() && (session ? leader->session : leader->group) == id &&
        leader->start != at->second) {
        noted.erase(at);
        return false;
    }
    return true;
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

const std::string& let_run_value() {
    static const auto* value = new std::string([] {
        if (auto drawn = random_hex(16)) return *drawn;
        // Without the random source, this process's id and start tell the run apart.
        const auto self = read_process_stat(::getpid());
        return std::to_string(::getpid()) + "-" + std::to_string(self ? self->start : 0);
    }());
    return *value;
}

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

void note_let_run_leader(pid_t pid, const ProcessStat& stat, bool marked) {
    LetRunLeaders& leaders = let_run_leaders();
    std::lock_guard lock(leaders.mutex);
    const auto note = [&](std::map<pid_t, std::uint64_t>& noted) {
        if (marked)
            noted[pid] = stat.start;
        else if (const auto at = noted.find(pid); at != noted.end() && at->second != stat.start)
            noted.erase(at);
    };
    if (stat.session == pid) note(leaders.sessions);
    if (stat.group == pid) note(leaders.groups);
}

bool in_let_run_session_or_group(const ProcessStat& stat) {
    LetRunLeaders& leaders = let_run_leaders();
    std::lock_guard lock(leaders.mutex);
    return led_by_let_run(leaders.sessions, stat.session, true) || led_by_let_run(leaders.groups, stat.group, false);
}

void note_let_run_leaders_below(const std::vector<pid_t>& tops, Processes& processes, const ProcessFileOpener& open) {
    std::vector<pid_t> next;
    for (const pid_t top : tops) {
        const auto& below = processes.children(top);
        next.insert(next.end(), below.begin(), below.end());
    }
    while (!next.empty()) {
        const pid_t pid = next.back();
        next.pop_back();
        const auto stat = read_process_stat(pid);
        if (!stat || stat->ended() || stat->group == ::getpgrp()) continue;
        if (stat->session == pid || stat->group == pid)
            note_let_run_leader(pid, *stat, read_let_run_mark(pid, open) == LetRunMark::carried);
        const auto& below = processes.children(pid);
        next.insert(next.end(), below.begin(), below.end());
    }
}

void note_let_run_leaders(const ProcessFileOpener& open) {
    Processes processes(Processes::Reading::every_process);
    note_let_run_leaders_below({::getpid()}, processes, open);
}

void note_let_run_marked(pid_t pid) {
    // Its caller holds it (its Child, or a pidfd), so the id still names it, ended or not.
    if (const auto stat = read_process_stat(pid)) note_let_run_leader(pid, *stat, true);
}

}  // namespace qm::platform
