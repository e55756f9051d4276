#include "platform/subreaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/held_process.h"
#include "platform/let_run_mark.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/process_tree.h"
#include "platform/spawned_children.h"

namespace qm::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the exit looks again at a process inside its exec.
constexpr std::chrono::milliseconds look_again_every{10};
// How often it looks whether the processes it stopped show stopped.
constexpr std::chrono::milliseconds look_stopped_every{1};

// A child of ours that spawn() did not start and that is outside our own
// process group. With the record's lock held.
bool inherited(pid_t pid, const ProcessStat& stat) {
    return stat.parent == ::getpid() && stat.group != ::getpgrp() && !spawned_children::is_started(pid);
}

// A live process of our tree that is ours to end.
struct Found {
    HeldProcess process;
    // Absent, or not yet readable (inside its exec).
    LetRunMark mark;
};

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
    // Whether it went through the whole tree before its deadline.
    bool whole = true;
};

// Those that refused a signal (another user's, or one that has ended): no
// wait is for them, and none of our looks takes them again.
class Refusals {
public:
    // The process with that id refused us, and still lives.
    bool refused(pid_t pid) const {
        return std::ranges::any_of(refused_, [&](const HeldProcess& held) { return held.id() == pid && !held.ended(); });
    }

    // Sends `signal` through `send`; whether it was taken, noting a refusal.
    bool send(const SignalSender& send, const HeldProcess& process, int signal) {
        const auto sent = send(process, signal);
        if (sent) return true;
        if ((sent.error().code == EPERM || sent.error().code == ESRCH) && !refused(process.id()))
            refused_.push_back(process.duplicate());
        return false;
    }

private:
    std::vector<HeldProcess> refused_;
};

// Our inherited children, and below each of them that shows no mark all its
// descendants. Never below a process that carries the mark or may (inside its
// exec), nor below one in the group of a child let run on, or in a session or
// group a marked process led: it and everything below it are left, marked or
// not. One that refused a signal is not taken, but what is below it is.
// `on_found` is told of each process as soon as it is held, before the look
// goes on: what it does then leaves it no time to start another meanwhile.
// A look still going at `deadline` ends there, as one that saw something move
// and is not whole.
Look look_at_tree(const ProcessFileOpener& open, EndsSeen& ends_seen, const Refusals& refusals,
                  const std::function<void(const Found&)>& on_found, Processes::Reading reading,
                  SteadyClock::time_point deadline) {
    Look look;
    if (SteadyClock::now() >= deadline) {
        look.moved = true;
        look.whole = false;
        return look;
    }
    std::vector<Found>& found = look.found;
    Processes processes(reading, deadline);
    const auto record = spawned_children::lock();
    struct Next {
        pid_t pid;
        // Its parent among those found; none for a child of ours.
        std::optional<std::size_t> parent;
    };
    std::vector<Next> next;
    for (const pid_t child : processes.children(::getpid())) next.push_back({child, std::nullopt});
    while (!next.empty()) {
        if (SteadyClock::now() >= deadline) {
            look.moved = true;
            look.whole = false;
            break;
        }
        const Next at = next.back();
        next.pop_back();
        const pid_t parent = at.parent ? found[*at.parent].process.id() : ::getpid();
        // Whether it is a child of ours now: one listed below a process that
        // has ended since (killed, as at the bound) has come to us, and is
        // taken where it is now, before it can start another.
        bool ours = false;
        auto wanted = [&]() -> std::optional<LetRunMark> {
            const auto stat = read_process_stat(at.pid);
            ours = stat && stat->parent == ::getpid();
            if (!stat || (stat->parent != parent && !ours)) {
                look.moved = true;
                return std::nullopt;
            }
            // An end no earlier look saw: what it started may have come to
            // its new parent where this look had passed already.
            if (stat->ended()) {
                look.moved = ends_seen.emplace(at.pid, stat->start).second || look.moved;
                return std::nullopt;
            }
            if (stat->group == ::getpgrp() || (ours && !inherited(at.pid, *stat))) return std::nullopt;
            // What a child that was let run on left in its group is let run on
            // too. A process leading its own group is not in such a group:
            // that group's leader was a child of spawn(), never inherited, so
            // this is a new group that was given the old one's id.
            if (stat->group != at.pid && spawned_children::is_kept_group(stat->group)) return std::nullopt;
            note_let_run_leader(at.pid, *stat, false);
            if (in_let_run_session_or_group(*stat)) return std::nullopt;
            // What we let run on on purpose, and what it started, keeps running.
            const LetRunMark mark = read_let_run_mark(at.pid, open);
            if (mark == LetRunMark::carried) {
                note_let_run_leader(at.pid, *stat, true);
                return std::nullopt;
            }
            return mark;
        };
        // Looked at once held, and believed while it still lives then, so
        // that the process held is the one looked at; and, below a process
        // found, its parent still live, so that its parent's id still named
        // the one found.
        HeldProcess process = HeldProcess::open(at.pid);
        if (!process) {
            look.moved = true;
            continue;
        }
        const auto mark = wanted();
        if (!mark) continue;
        if (process.ended() || (!ours && found[*at.parent].process.ended())) {
            look.moved = true;
            continue;
        }
        found.push_back(Found{std::move(process), *mark});
        if (on_found && !refusals.refused(at.pid)) on_found(found.back());
        if (*mark != LetRunMark::absent) continue;
        for (const pid_t child : processes.children(at.pid)) next.push_back({child, found.size() - 1});
    }
    if (processes.read_in_part()) {
        look.moved = true;
        look.whole = false;
    }
    // Looked below, but not ours to wait for.
    std::erase_if(found, [&](const Found& process) { return refusals.refused(process.process.id()); });
    return look;
}

// Reaps our inherited children that have ended, found in our own list of
// children, so that it takes no longer however many other processes the
// system runs, and each by its id: no other process is given the id of a
// child of ours before we reap it, and nobody else reaps what we inherit.
// Stops at `deadline`. With looking() held.
std::size_t reap_found_ended(SteadyClock::time_point deadline = SteadyClock::time_point::max()) {
    if (SteadyClock::now() >= deadline) return 0;
    const auto record = spawned_children::lock();
    Processes processes(Processes::Reading::as_it_goes);
    std::size_t reaped = 0;
    for (const pid_t pid : processes.children(::getpid())) {
        if (SteadyClock::now() >= deadline) break;
        if (spawned_children::is_started(pid)) continue;
        const pid_t group = ::getpgid(pid);
        if (group < 0 || group == ::getpgrp()) continue;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid) ++reaped;
    }
    return reaped;
}

// What lives below a child spawn() started is no look's to end, but a marked
// leader there may end while the exit runs and leave what it started to us:
// noted before the first look, while its mark can still be read.
void note_below_started(const ProcessFileOpener& open, SteadyClock::time_point deadline) {
    Processes processes(Processes::Reading::as_it_goes, deadline);
    std::vector<pid_t> started;
    {
        const auto record = spawned_children::lock();
        for (const pid_t child : processes.children(::getpid()))
            if (spawned_children::is_started(child)) started.push_back(child);
    }
    note_let_run_leaders_below(started, processes, open);
}

bool all_ended_by(const std::vector<Found>& processes, SteadyClock::time_point deadline) {
    return std::ranges::all_of(processes, [&](const Found& found) { return found.process.wait_until(deadline); });
}

bool stopped_or_ended(const Found& found) {
    if (found.process.ended()) return true;
    const auto stat = read_process_stat(found.process.id());
    return !stat || stat->ended() || stat->state == 'T' || stat->state == 't';
}

// One exit's ending of our tree: the seams it goes through, and what it has
// learnt on the way. With looking() held.
class Exit {
public:
    Exit(const ProcessFileOpener& open, const SignalSender& send) : open_(open), send_(send) {}

    // Reaps what has ended once the look has passed it: a lineage leaves us
    // an ended generation with each new one, which would otherwise hold every
    // id there is, and slow each look down.
    Look look(SteadyClock::time_point deadline, const std::function<void(const Found&)>& on_found = {},
              Processes::Reading reading = Processes::Reading::as_it_goes) {
        Look look = look_at_tree(open_, ends_seen_, refusals_, on_found, reading, deadline);
        reap_found_ended(deadline);
        return look;
    }

    // Stops every process of our tree that is ours to end and shows no mark,
    // and looks again until a look finds none of them running and none moved
    // on while looked at: stopped, none can start another, so that ending
    // them leaves nothing they started behind. One inside its exec is not
    // stopped: it may turn out to carry the mark; nor is one that refuses the
    // stop waited for. What the last look found.
    std::vector<Found> stop_tree(SteadyClock::time_point deadline) {
        for (;;) {
            Look look = this->look(deadline);
            std::vector<const Found*> stopping;
            for (const Found& found : look.found)
                if (found.mark == LetRunMark::absent && !stopped_or_ended(found)) stopping.push_back(&found);
            if ((stopping.empty() && !look.moved) || SteadyClock::now() >= deadline) return std::move(look.found);
            std::erase_if(stopping, [&](const Found* found) {
                if (!send(found->process, SIGSTOP)) return true;
                stopped_.push_back(found->process.duplicate());
                return false;
            });
            // Until each shows stopped, a fork it is inside may still bring a child.
            while (SteadyClock::now() < deadline &&
                   !std::ranges::all_of(stopping, [](const Found* found) { return stopped_or_ended(*found); }))
                std::this_thread::sleep_for(look_stopped_every);
        }
    }

    // Ends one round's processes: those without the mark, stopped, get
    // SIGTERM and SIGCONT at once, and SIGKILL once limits.term is spent,
    // while each one inside its exec is looked at again within that same
    // grace and ended as soon as it shows no mark, left alone once it shows
    // it, or killed with the rest when the grace is spent: the quit takes no
    // longer for it. One that refuses SIGTERM is not waited for. No wait goes
    // beyond `give_up`.
    void end_round(std::vector<Found> found, InheritedEndLimits limits, SteadyClock::time_point give_up) {
        const auto grace_end = std::min(SteadyClock::now() + limits.term, give_up);
        std::vector<Found> ending;
        std::vector<Found> unsure;
        const auto terminate = [&](Found& found) {
            if (!send(found.process, SIGTERM)) return;
            (void)send(found.process, SIGCONT);
            ending.push_back(std::move(found));
        };
        for (Found& process : found) {
            if (process.mark == LetRunMark::absent)
                terminate(process);
            else
                unsure.push_back(std::move(process));
        }
        while (!unsure.empty()) {
            std::vector<Found> still;
            for (Found& process : unsure) {
                if (process.process.ended()) continue;
                const LetRunMark mark = read_let_run_mark(process.process.id(), open_);
                if (mark == LetRunMark::carried) note_let_run_marked(process.process.id());
                if (mark == LetRunMark::absent && send(process.process, SIGSTOP)) terminate(process);
                if (mark == LetRunMark::not_yet_readable) still.push_back(std::move(process));
            }
            unsure = std::move(still);
            if (unsure.empty() || SteadyClock::now() >= grace_end) break;
            std::vector<const HeldProcess*> watched;
            for (const Found& process : unsure) watched.push_back(&process.process);
            (void)wait_for_first(watched, std::min(grace_end, SteadyClock::now() + look_again_every));
        }
        if (!all_ended_by(ending, grace_end) || !unsure.empty()) {
            std::ranges::move(unsure, std::back_inserter(ending));
            std::erase_if(ending, [&](const Found& process) { return !send(process.process, SIGKILL); });
            (void)all_ended_by(ending, std::min(SteadyClock::now() + limits.kill, give_up));
        }
    }

    // At the bound: what still lives is killed where it stands, and the tree
    // looked at again, until a look finds nothing or `last` passes: a killed
    // process starts no more, but what it started before the kill came to
    // us after the look that found it.
    void kill_what_is_left(SteadyClock::time_point last) {
        for (;;) {
            std::vector<HeldProcess> killed;
            const auto kill = [&](const Found& found) {
                if (send(found.process, SIGKILL)) killed.push_back(found.process.duplicate());
            };
            Look look = this->look(last, kill);
            // Nothing found is believed only once every process was read.
            if (look.found.empty() && !look.moved) look = this->look(last, kill, Processes::Reading::every_process);
            if (look.found.empty() && !look.moved) return;
            (void)std::ranges::all_of(killed, [&](const HeldProcess& process) { return process.wait_until(last); });
            if (SteadyClock::now() >= last) return;
        }
    }

    // Nothing is left stopped, whatever the bound cut short.
    void go_on_stopped() {
        for (const HeldProcess& process : stopped_)
            if (!process.ended()) (void)send(process, SIGCONT);
    }

private:
    bool send(const HeldProcess& process, int signal) { return refusals_.send(send_, process, signal); }

    const ProcessFileOpener& open_;
    const SignalSender& send_;
    Refusals refusals_;
    EndsSeen ends_seen_;
    std::vector<HeldProcess> stopped_;
};

}  // namespace

void let_run_on(Command& command) { command.env_set(std::string(let_run_variable), let_run_value()); }

std::expected<void, OsError> become_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return std::unexpected(OsError::last());
    return {};
}

bool is_subreaper() {
    int flag = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
}

std::expected<void, OsError> send_signal(const HeldProcess& process, int signal) { return process.send(signal); }

std::size_t reap_inherited() {
    std::lock_guard look(looking());
    // Before what has ended goes: what it left to us may lead what a marked
    // process started, which stays let run on after it.
    note_let_run_leaders(open_process_file);
    return reap_found_ended();
}

bool end_inherited(InheritedEndLimits limits, const ProcessFileOpener& open, const SignalSender& send) {
    std::lock_guard look(looking());
    const auto give_up = SteadyClock::now() + limits.all;
    note_below_started(open, give_up);
    Exit exit(open, send);
    // What a round ends may start more as it ends, or leave more to us: the
    // look goes on while any of it lives, within limits.all.
    while (SteadyClock::now() < give_up) {
        std::vector<Found> found = exit.stop_tree(give_up);
        if (found.empty()) break;
        exit.end_round(std::move(found), limits, give_up);
    }
    const auto last = SteadyClock::now() + limits.kill;
    exit.kill_what_is_left(last);
    exit.go_on_stopped();
    // Within what is left of the kill's while, so that the exit takes no
    // longer than its bound: a look cut short there cannot tell.
    const Look left = exit.look(last, {}, Processes::Reading::every_process);
    return left.whole && left.found.empty();
}

}  // namespace qm::platform
