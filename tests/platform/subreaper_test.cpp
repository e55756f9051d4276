// The program as the subreaper of its children: what a child leaves running
// when it ends comes to us, is reaped once it ends and ended at exit, while
// spawn()'s own children, a library's children in our group and what a child
// let run on leaves stay untouched.
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/held_process.h"
#include "platform/line_reader.h"
#include "platform/os_error.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/process_state.h"
#include "platform/scratch_dir.h"
#include "platform/shown_in_exec.h"
#include "platform/subreaper.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using testing::probe;
using testing::runs;
using testing::ScratchDir;
using testing::ShownInExec;
using testing::until;

constexpr InheritedEndLimits short_limits{.term = 300ms, .kill = 5000ms};
// For a whole tree: short rounds, and a long enough while to kill what is left.
constexpr InheritedEndLimits tree_limits{.term = 300ms, .kill = 2000ms, .all = 1500ms};

bool is_our_child(pid_t pid) {
    const auto stat = read_process_stat(pid);
    return stat && stat->parent == ::getpid();
}

// Each test makes this process a subreaper, and fails when a process it
// made is left behind: such a process is ended and reaped then.
class Subreaper : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(become_subreaper().has_value()); }

    void TearDown() override {
        for (const pid_t pid : made_) {
            if (runs(pid)) {
                ADD_FAILURE() << "process " << pid << " was left running";
                ::kill(pid, SIGKILL);
            }
            // Ours to reap, when it came to us: by its id, never another's.
            if (is_our_child(pid)) {
                (void)until([&] { return read_process_stat(pid) && read_process_stat(pid)->ended(); });
                (void)::waitpid(pid, nullptr, 0);
            }
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }

    // Starts the probe in `mode` leading a group of its own and lets it end;
    // the helper it leaves running is given back.
    pid_t left_by_probe(const std::string& mode, bool detach = false,
                        const std::function<void(Command&)>& prepare = {}) {
        return all_left_by_probe(mode, 1, detach, prepare).front();
    }

    // The same, for a probe that leaves `count` helpers running.
    std::vector<pid_t> all_left_by_probe(const std::string& mode, std::size_t count, bool detach = false,
                                         const std::function<void(Command&)>& prepare = {}) {
        return left_with_output(mode, count, detach, prepare).helpers;
    }

    // The helpers a probe named, and its standard output, which they keep
    // open: it ends once none of them, nor anything they started, runs.
    struct Left {
        std::vector<pid_t> helpers;
        std::unique_ptr<LineReader> output;
    };
    Left left_with_output(const std::string& mode, std::size_t count, bool detach = false,
                          const std::function<void(Command&)>& prepare = {}) {
        Command command = probe({mode});
        command.stdout_to(Stdio::pipe()).new_session();
        if (prepare) prepare(command);
        auto child = spawn(command);
        if (!child) throw std::runtime_error("spawn failed: " + child.error());
        auto lines = std::make_unique<LineReader>(child->take_stdout(), 64);
        std::vector<pid_t> helpers;
        while (helpers.size() < count) {
            auto line = lines->next();
            if (!line || !*line) throw std::runtime_error("the probe named too few helpers");
            helpers.push_back(std::stoi(**line));
            made_.push_back(helpers.back());
        }
        if (detach) {
            const pid_t leader = child->id();
            child->detach();
            if (!until([&] { return !read_process_stat(leader) || !is_our_child(leader); }))
                throw std::runtime_error("the detached probe was never reaped");
        } else if (!child->wait()) {
            throw std::runtime_error("the probe could not be waited for");
        }
        return Left{std::move(helpers), std::move(lines)};
    }

    // A child of ours in our own process group, started without spawn(),
    // as a library starts its own: it sleeps, or ends with `code`.
    pid_t forked(std::optional<int> code = std::nullopt) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (code) ::_exit(*code);
            ::sleep(600);
            ::_exit(0);
        }
        if (pid < 0) throw std::runtime_error("fork failed");
        made_.push_back(pid);
        return pid;
    }

    // Kills a helper the exit left running, and waits until it has died, so
    // that the teardown does not find it still on its way out.
    void kill_and_wait(pid_t pid) {
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(until([&] { return !runs(pid); })) << "process " << pid << " outlived SIGKILL";
    }

    // A child of ours given the id `free_an_id` frees (as the system may give
    // it once it is free) that leads a process group of its own, or a
    // session; none when this process may not choose a child's id.
    std::optional<pid_t> child_on_freed_id(const std::function<pid_t()>& free_an_id, bool session) {
        pid_t pid = -1;
        for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
            pid_t wanted = free_an_id();
            clone_args args{};
            args.exit_signal = SIGCHLD;
            args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
            args.set_tid_size = 1;
            pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
            if (pid == 0) {
                if (session)
                    ::setsid();
                else
                    ::setpgid(0, 0);
                ::sleep(600);
                ::_exit(0);
            }
            if (pid < 0 && (errno == EPERM || errno == ENOSYS)) return std::nullopt;
            // EEXIST: another process took the id meanwhile; try with another one.
        }
        if (pid < 0) throw std::runtime_error("no freed id could be given");
        made_.push_back(pid);
        // Set from both sides, so that it leads its group before we look.
        if (!session && ::setpgid(pid, pid) != 0 && ::getpgid(pid) != pid)
            throw std::runtime_error("the child leads no group");
        if (session && !until([&] { return read_process_stat(pid) && read_process_stat(pid)->session == pid; }))
            throw std::runtime_error("the child leads no session");
        return pid;
    }

    std::vector<pid_t> made_;
};

TEST_F(Subreaper, TheExitEndsWhatChildrenLeftAndReapsIt) {
    struct Case {
        const char* name;
        const char* mode;
    };
    const Case cases[] = {
        {"a helper in a session of its own", "session"},
        {"a helper in a group of its own", "escape"},
        {"a helper that ignores SIGTERM", "stubborn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t helper = left_by_probe(c.mode);
        ASSERT_TRUE(runs(helper) && is_our_child(helper)) << "the helper did not come to us";
        EXPECT_TRUE(end_inherited(short_limits));
        // Ended and reaped: no zombie of ours is left.
        EXPECT_FALSE(is_our_child(helper));
    }
}

TEST_F(Subreaper, TheExitLeavesAloneWhatIsNotInherited) {
    struct Case {
        const char* name;
        std::function<pid_t()> make;
        std::function<void()> end;  // ends it the way its owner would
    };
    std::optional<Child> running;
    const Case cases[] = {
        {"what a child that was let run on left in its group",
         [&] { return left_by_probe("orphan", true); }, [] {}},
        {"a running child of spawn()",
         [&] {
             running = spawn(probe({"hang"}).new_session()).value();
             made_.push_back(running->id());
             return running->id();
         },
         [&] { running.reset(); }},
        {"a child in our own group that spawn() did not start", [&] { return forked(); }, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = c.make();
        ASSERT_TRUE(runs(pid) && is_our_child(pid));
        EXPECT_TRUE(end_inherited(short_limits));
        EXPECT_TRUE(runs(pid)) << "it was ended";
        ::kill(pid, SIGKILL);
        c.end();
        EXPECT_TRUE(until([&] { return !runs(pid); }));
    }
}

// What we let run on (the opener, an installer) carries the mark, and so does
// whatever it starts with its environment kept, in a session of its own too:
// one exit leaves that running and ends everything else it inherited. A
// process inside its exec shows neither mark nor command line: it is told
// once its exec ends, or ended with the rest when the grace is spent.
TEST_F(Subreaper, TheExitLetsRunOnWhatCarriesTheMarkAndEndsTheRest) {
    // Our mark, as a marked child sees it.
    Command shows_mark = probe({"env", std::string(let_run_variable)});
    let_run_on(shows_mark);
    std::string our_mark = testing::run_to_end(shows_mark).out;
    ASSERT_TRUE(our_mark.starts_with(std::string(let_run_variable) + "=") && our_mark.ends_with("\n")) << our_mark;
    our_mark = our_mark.substr(let_run_variable.size() + 1, our_mark.size() - let_run_variable.size() - 2);

    const auto mark = [](Command& command) { let_run_on(command); };
    // Readings that find a process as inside its exec (a look reads its
    // environment and its command line): the exit's look as it finds it and
    // again once it holds it; those and the look at its group as the exit
    // signals an unmarked process in it; or all of them.
    constexpr int as_found = 4;
    constexpr int as_found_and_its_group_signalled = 6;
    constexpr int for_good = -1;
    struct Case {
        const char* name;
        const char* mode;
        std::function<void(Command&)> prepare;
        bool our_mark_in_our_environment;
        // For each helper the probe leaves, in order: whether it is let run on.
        std::vector<bool> let_run;
        // How many readings find the first helper inside its exec.
        int readings_in_exec = 0;
        // Whether the helpers after the first are its children, not ours.
        bool below_first = false;
    };
    const Case cases[] = {
        {"a marked child's helper in a session of its own", "session", mark, false, {true}},
        {"a marked child's helper in a group of its own", "escape", mark, false, {true}},
        {"an unmarked child's helper in a session of its own", "session", {}, false, {false}},
        {"a marked child's helper that runs a program with an empty environment", "session-bare", mark, false,
         {false}},
        {"a helper that carries another run's mark", "session",
         [](Command& command) { command.env_set(std::string(let_run_variable), "another run"); }, false, {false}},
        {"an unmarked child's helper while our own environment holds our mark", "session", {}, true, {false}},
        {"a marked and an unmarked helper in one group", "session-two", mark, false, {true, false}},
        {"a marked child's helper inside its exec as the exit finds it", "session", mark, false, {true}, as_found},
        {"a marked helper inside its exec, in one group with an unmarked one", "session-two", mark, false,
         {true, false}, as_found_and_its_group_signalled},
        {"a helper whose exec does not end within the grace", "session", mark, false, {false}, for_good},
        {"an unmarked helper leading a group that holds a marked program", "group-with-marked",
         [&](Command& command) { command.arg(std::string(let_run_variable) + "=" + our_mark); }, false, {false, true},
         0, true},
    };
    ShownInExec in_exec;
    std::vector<std::vector<pid_t>> helpers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.our_mark_in_our_environment) ::setenv(std::string(let_run_variable).c_str(), our_mark.c_str(), 1);
        helpers.push_back(all_left_by_probe(c.mode, c.let_run.size(), false, c.prepare));
        ::unsetenv(std::string(let_run_variable).c_str());
        for (std::size_t h = 0; h < helpers.back().size(); ++h) {
            const pid_t helper = helpers.back()[h];
            ASSERT_TRUE(runs(helper) && (is_our_child(helper) || (c.below_first && h > 0)))
                << "helper " << helper << " did not come to us";
        }
        if (c.readings_in_exec != 0) in_exec.hold(helpers.back().front(), c.readings_in_exec);
    }

    EXPECT_TRUE(end_inherited(short_limits, in_exec.opener()));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        for (std::size_t h = 0; h < helpers[i].size(); ++h) {
            const pid_t helper = helpers[i][h];
            if (cases[i].let_run[h]) {
                EXPECT_TRUE(runs(helper)) << "helper " << helper << " was ended";
                // Ours to end, now that the exit has shown it alone.
                ::kill(helper, SIGKILL);
                EXPECT_TRUE(until([&] { return !runs(helper); }));
            } else {
                // Ended and reaped.
                EXPECT_FALSE(is_our_child(helper)) << "helper " << helper << " outlived the exit";
            }
        }
    }
}

// What the exit ends leaves more to us as it ends: it looks again while a
// look ends something, so a chain of helpers, each in a session of its own
// started by the one before, ends whole, while what carries the mark stays.
// Nor can a helper hide in our own process group, which the exit leaves to
// its owner: our children lead sessions of their own, and no group can be
// joined from another session.
TEST_F(Subreaper, TheExitLooksAgainWhileItEndsSomething) {
    const auto chain = [](Command& command) { command.arg("4"); };
    struct Case {
        const char* name;
        const char* mode;
        std::function<void(Command&)> prepare;
        std::size_t helpers;
        bool let_run;
    };
    const Case cases[] = {
        {"a four-deep chain of session leaders", "chain", chain, 4, false},
        {"a helper that tries to join our own process group", "join",
         [](Command& command) { command.arg(std::to_string(::getpgrp())); }, 1, false},
        {"what the user opened: a four-deep chain of session leaders carrying the mark", "chain",
         [&](Command& command) {
             chain(command);
             let_run_on(command);
         },
         4, true},
    };
    std::vector<std::vector<pid_t>> helpers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        helpers.push_back(all_left_by_probe(c.mode, c.helpers, false, c.prepare));
        for (const pid_t helper : helpers.back()) ASSERT_TRUE(runs(helper)) << "helper " << helper << " is not running";
        ASSERT_TRUE(is_our_child(helpers.back().front())) << "the first helper did not come to us";
    }

    EXPECT_TRUE(end_inherited(short_limits));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        for (const pid_t helper : helpers[i]) {
            if (cases[i].let_run) {
                EXPECT_TRUE(runs(helper)) << "helper " << helper << " was ended";
                // Ours to end, now that the exit has shown it alone.
                ::kill(helper, SIGKILL);
                EXPECT_TRUE(until([&] { return !runs(helper); }));
            } else {
                // Ended and reaped.
                EXPECT_FALSE(runs(helper) || is_our_child(helper)) << "helper " << helper << " outlived the exit";
            }
        }
    }
}

// Whether everything that holds the output open has ended within `bound`.
bool ends_within(LineReader& output, std::chrono::milliseconds bound) {
    pollfd watch{.fd = output.fd(), .events = POLLIN, .revents = 0};
    if (::poll(&watch, 1, static_cast<int>(bound.count())) <= 0) return false;
    const auto line = output.next();
    return line.has_value() && !line->has_value();
}

bool stopped(pid_t pid) {
    const auto stat = read_process_stat(pid);
    return stat && (stat->state == 'T' || stat->state == 't');
}

// However deep the tree below what came to us, and however fast it grows or
// moves on, the exit ends all of it within its bound; while what lives below
// a marked process is left as it was, running.
TEST_F(Subreaper, TheExitEndsTheWholeTreeWithinItsBound) {
    // Its bound, then the killing of what is left, and room for a busy machine.
    constexpr auto exit_bound = tree_limits.all + tree_limits.kill + 3000ms;
    const ScratchDir folder;
    // While it is there, a lineage or a relay goes on to its next generation.
    const std::filesystem::path go_on = folder.path() / "go-on";
    // Written by a helper that was sent SIGTERM.
    const std::filesystem::path note = folder.path() / "note";
    struct Case {
        const char* name;
        std::vector<std::string> probe;
        std::size_t helpers;
        // Started with the mark, its helpers and what they start are let run on.
        bool marked;
        // Whether the helpers named give way to others by themselves.
        bool moves_on = false;
        // The helper every signal to which is refused, as another user's is.
        std::optional<std::size_t> refused = std::nullopt;
        // Whether a helper notes the SIGTERM it was sent.
        bool notes_term = false;
        // Started detached (as the opener is), its first helper ends before the exit.
        bool first_ends = false;
    };
    const Case cases[] = {
        {"six session leaders in a chain, each ignoring SIGTERM", {"chain", "6", "stubborn"}, 6, false},
        {"a lineage that moves to its next generation every 20 ms, ignoring SIGTERM", {"lineage", go_on.string()}, 1,
         false, true},
        {"a helper that starts its next generation in a session of its own when ended", {"relay", go_on.string()}, 1,
         false},
        {"a marked helper with an unmarked child that cleared its environment", {"session-parent-bare"}, 2, true},
        {"a marked helper that ends before the exit, with an unmarked child that cleared its environment",
         {"session-parent-bare"}, 2, true, false, std::nullopt, false, true},
        {"a helper with a child we may not signal, and one that notes SIGTERM", {"session-noting", note.string()}, 3,
         false, false, 1, true},
        {"a helper with a child that notes SIGTERM", {"session-noting", note.string()}, 3, false, false, std::nullopt,
         true},
        {"a helper that hands over to a successor in a session of its own when sent SIGTERM, which notes its own",
         {"handover", note.string()}, 1, false, false, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(go_on).put('\n');
        ASSERT_TRUE(std::filesystem::exists(go_on));
        std::filesystem::remove(note);
        Left left = left_with_output(c.probe.front(), c.helpers, c.first_ends, [&](Command& command) {
            for (std::size_t i = 1; i < c.probe.size(); ++i) command.arg(c.probe[i]);
            if (c.marked) let_run_on(command);
        });
        ASSERT_FALSE(ends_within(*left.output, 0ms)) << "nothing the probe left runs";
        if (!c.moves_on) {
            for (const pid_t helper : left.helpers)
                ASSERT_TRUE(runs(helper)) << "helper " << helper << " is not running";
            ASSERT_TRUE(is_our_child(left.helpers.front())) << "the first helper did not come to us";
        }
        if (c.first_ends) kill_and_wait(left.helpers.front());
        const std::optional<pid_t> refused = c.refused ? std::optional(left.helpers[*c.refused]) : std::nullopt;
        const SignalSender send = [&](const HeldProcess& process, int signal) -> std::expected<void, OsError> {
            if (process.id() == refused) return std::unexpected(OsError{EPERM});
            return send_signal(process, signal);
        };

        auto exit = std::async(std::launch::async, [&] { return end_inherited(tree_limits, open_process_file, send); });
        const bool exit_ended = exit.wait_for(exit_bound) == std::future_status::ready;
        EXPECT_TRUE(exit_ended) << "the exit went on past its bound";
        // While a lineage could still go on: nothing that holds the output is left.
        if (exit_ended && !c.marked && !c.refused) {
            EXPECT_TRUE(ends_within(*left.output, 5s)) << "something the probe left outlived the exit";
        }
        // None starts more once this is gone, so that an exit that went on
        // past its bound ends too.
        std::filesystem::remove(go_on);
        EXPECT_TRUE(exit.get()) << "the exit left something of ours running";

        for (std::size_t h = 0; h < left.helpers.size(); ++h) {
            const pid_t helper = left.helpers[h];
            if (c.first_ends && h == 0) continue;
            if (c.marked || h == c.refused) {
                EXPECT_TRUE(runs(helper)) << "helper " << helper << " was ended";
                EXPECT_FALSE(stopped(helper)) << "helper " << helper << " was left stopped";
                // Ours to end, now that the exit has shown it alone.
                kill_and_wait(helper);
            } else {
                EXPECT_FALSE(runs(helper) || is_our_child(helper)) << "helper " << helper << " outlived the exit";
            }
        }
        if (c.notes_term) {
            std::ifstream noted(note);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(noted), {}), "term")
                << "a helper sent SIGTERM was killed before it could act on it";
        }
        // Nothing it started is left either, however it moved on.
        EXPECT_TRUE(ends_within(*left.output, 10s)) << "something the probe left still runs";
    }
}

// What the user opened (started with the mark, leading a session of its own,
// and let run on as the opener lets it) may end while the exit runs, at any
// of its steps: what it started with its environment cleared stays let run
// on, and so does what a marked helper it started in a session of its own
// started once that helper ends. The exit's steps are its signals to an
// unmarked helper that ignores SIGTERM: SIGSTOP, SIGTERM, SIGCONT, SIGKILL.
TEST_F(Subreaper, WhatTheOpenedProgramStartedLivesWhenItEndsDuringTheExit) {
    constexpr std::size_t sigstop = 1, sigterm = 2, sigcont = 3, sigkill = 4;
    const char* const step_names[] = {"", "SIGSTOP", "SIGTERM", "SIGCONT", "SIGKILL"};
    struct Case {
        const char* name;
        std::vector<std::string> probe;
        // How many ids the probe prints, which of them is the child with a
        // cleared environment, and which the marked program that ends (none:
        // the opened program itself).
        std::size_t named;
        std::size_t child;
        std::optional<std::size_t> ends;
        // Let run on as the opener lets it; or waited for, so that only the
        // exit reads what it left.
        bool detached;
        // The steps of the exit at which the marked program ends.
        std::vector<std::size_t> steps;
        // How many readings find the marked program inside its exec.
        int readings_in_exec = 0;
    };
    // The exit's two looks before its round: the mark shows only as the round
    // reads it again, before its SIGKILL.
    constexpr int two_looks = 4;
    const Case cases[] = {
        {"its child with a cleared environment, in a group of its own", {"bare-in-group"}, 1, 0, std::nullopt, true,
         {sigstop, sigterm, sigcont, sigkill}},
        {"the child with a cleared environment of a marked helper it started in a session of its own",
         {"session-parent-bare", "stay"}, 2, 1, 0, true, {sigstop, sigterm, sigcont, sigkill}},
        {"the child with a cleared environment of a marked helper whose exec ends as the round reads it",
         {"session-parent-bare"}, 2, 1, 0, false, {sigkill}, two_looks},
    };
    for (const Case& c : cases) {
        for (const std::size_t step : c.steps) {
            SCOPED_TRACE(std::string(c.name) + ", ending at the exit's " + step_names[step]);
            const pid_t unmarked = left_by_probe("stubborn");
            Command command = probe(c.probe);
            command.stdout_to(Stdio::pipe()).new_session();
            let_run_on(command);
            auto opened = spawn(command);
            ASSERT_TRUE(opened.has_value()) << opened.error();
            const pid_t opened_id = opened->id();
            made_.push_back(opened_id);
            LineReader lines(opened->take_stdout(), 64);
            std::vector<pid_t> named;
            while (named.size() < c.named) {
                auto line = lines.next();
                ASSERT_TRUE(line && *line) << "the opened program named too few processes";
                named.push_back(std::stoi(**line));
                made_.push_back(named.back());
            }
            if (c.detached) {
                opened->detach();
            } else {
                ASSERT_TRUE(opened->wait().has_value());
            }
            const pid_t child = named[c.child];
            const pid_t ends = c.ends ? named[*c.ends] : opened_id;
            const HeldProcess ending = HeldProcess::open(ends);
            ASSERT_TRUE(ending) << "the marked program is gone";
            ShownInExec in_exec;
            if (c.readings_in_exec != 0) in_exec.hold(ends, c.readings_in_exec);

            std::size_t sends = 0;
            const SignalSender send = [&](const HeldProcess& process, int signal) -> std::expected<void, OsError> {
                if (++sends == step) {
                    (void)ending.send(SIGKILL);
                    EXPECT_TRUE(ending.wait_until(std::chrono::steady_clock::now() + 10s))
                        << "the marked program outlived SIGKILL";
                }
                return send_signal(process, signal);
            };
            EXPECT_TRUE(end_inherited(short_limits, in_exec.opener(), send));
            EXPECT_GE(sends, step) << "the exit ended before that step";
            EXPECT_FALSE(is_our_child(unmarked)) << "the unmarked helper outlived the exit";
            EXPECT_TRUE(runs(child)) << "the child " << child << " was ended";
            EXPECT_FALSE(stopped(child)) << "the child " << child << " was left stopped";

            kill_and_wait(child);
            // Still running when it stayed after the marked program it started ended.
            if (c.detached && ends != opened_id) kill_and_wait(opened_id);
            // Reaped by its Child, or by the thread detach() left, not by the teardown.
            EXPECT_TRUE(until([&] { return !read_process_stat(opened_id) || !is_our_child(opened_id); }))
                << "the opened program was never reaped";
        }
    }
}

// At its bound the exit kills what still lives where it stands, and looks
// again until it finds nothing: what a killed process started just before
// the kill landed (as a lineage that moves on every moment can) came to us
// after the look that found it, and is killed in turn.
TEST_F(Subreaper, AtItsBoundTheExitLooksAgainAfterEachKill) {
    // Rounds too short to end it, and the kill's own while.
    constexpr InheritedEndLimits limits{.term = 50ms, .kill = 3000ms, .all = 100ms};
    constexpr int handovers = 3;
    const ScratchDir folder;
    // While it is there, each generation of the relay starts its next one when sent SIGTERM.
    const std::filesystem::path go_on = folder.path() / "go-on";
    std::ofstream(go_on).put('\n');
    ASSERT_TRUE(std::filesystem::exists(go_on));
    Left left = left_with_output("relay", 1, false, [&](Command& command) { command.arg(go_on.string()); });
    // Its first generation moves on in the rounds, and its id may soon be
    // given to another: what is left of it is told by the output it holds open.
    made_.clear();
    ASSERT_FALSE(ends_within(*left.output, 0ms)) << "the relay does not run";

    // The first kills land only once the generation killed has started its
    // next one and ended.
    int handovers_left = handovers;
    const SignalSender send = [&](const HeldProcess& process, int signal) -> std::expected<void, OsError> {
        if (signal == SIGKILL && handovers_left > 0) {
            --handovers_left;
            (void)process.send(SIGTERM);
            (void)process.send(SIGCONT);
            (void)process.wait_until(std::chrono::steady_clock::now() + 5s);
        }
        return send_signal(process, signal);
    };
    auto exit = std::async(std::launch::async, [&] { return end_inherited(limits, open_process_file, send); });
    // Its bound, and room for a busy machine.
    const bool exit_ended = exit.wait_for(limits.all + limits.kill + 3s) == std::future_status::ready;
    // While the relay could still go on.
    const bool output_closed = exit_ended && ends_within(*left.output, 2s);
    // None starts another once this is gone: what outlived the exit ends
    // with the next exit.
    std::filesystem::remove(go_on);
    EXPECT_TRUE(exit_ended) << "the exit went on past its bound";
    EXPECT_EQ(handovers_left, 0) << "the exit killed fewer generations than it was handed";
    EXPECT_TRUE(output_closed) << "a generation started just before a kill outlived the exit";
    EXPECT_TRUE(exit.get()) << "the exit says something of ours is left";
    if (!output_closed) {
        EXPECT_TRUE(end_inherited(short_limits));
    }
    EXPECT_TRUE(ends_within(*left.output, 10s)) << "the relay still runs";
}

// Once a kept group is gone its id may be given to a new process, which then
// leads a group of that id: nothing let run on is in that group, and the
// exit ends it.
TEST_F(Subreaper, TheExitEndsANewGroupWithTheIdOfAKeptOne) {
    const auto pid = child_on_freed_id(
        [&] {
            // A child let run on that leads its group and ends: the group goes with it.
            auto child = spawn(probe({"exit", "0"}).new_session());
            if (!child) throw std::runtime_error(child.error());
            const pid_t kept = child->id();
            child->detach();
            if (!until([&] { return !read_process_stat(kept); }))
                throw std::runtime_error("the detached child was never reaped");
            return kept;
        },
        false);
    if (!pid) GTEST_SKIP() << "this process may not choose a child's id";
    ASSERT_TRUE(runs(*pid) && is_our_child(*pid));
    EXPECT_TRUE(end_inherited(short_limits));
    EXPECT_FALSE(is_our_child(*pid)) << "it outlived the exit";
}

// What a marked program that led a session of its own left there is let run
// on after it; but once that session's id is given to a helper of ours, its
// session is not the one noted, and the exit ends it.
TEST_F(Subreaper, TheExitEndsANewSessionWithTheIdOfAMarkedLeadersOne) {
    const auto pid = child_on_freed_id(
        [&] {
            // Passed to us as the opener that started it ends, and noted then.
            const pid_t leader = left_by_probe("session", true, [](Command& command) { let_run_on(command); });
            kill_and_wait(leader);
            if (::waitpid(leader, nullptr, 0) != leader) throw std::runtime_error("the marked leader was not ours to reap");
            return leader;
        },
        true);
    if (!pid) GTEST_SKIP() << "this process may not choose a child's id";
    ASSERT_TRUE(runs(*pid) && is_our_child(*pid));
    EXPECT_TRUE(end_inherited(short_limits));
    EXPECT_FALSE(is_our_child(*pid)) << "it outlived the exit";
}

TEST_F(Subreaper, ReapingTakesOnlyInheritedChildren) {
    // An inherited helper that ended is reaped.
    const pid_t helper = left_by_probe("session");
    ::kill(helper, SIGKILL);
    ASSERT_TRUE(until([&] { return read_process_stat(helper) && read_process_stat(helper)->ended(); }));
    EXPECT_EQ(reap_inherited(), 1u);
    EXPECT_FALSE(is_our_child(helper)) << "its zombie was left";

    // A child of spawn() that ended keeps its status for its Child.
    auto child = spawn(probe({"exit", "7"}).new_session());
    ASSERT_TRUE(child.has_value());
    made_.push_back(child->id());
    ASSERT_TRUE(until([&] { return child->has_ended().value_or(false); }));
    EXPECT_EQ(reap_inherited(), 0u);
    EXPECT_EQ(child->wait().value().code(), 7);

    // So does a child in our own group that spawn() did not start.
    const pid_t other = forked(5);
    ASSERT_TRUE(until([&] { return read_process_stat(other) && read_process_stat(other)->ended(); }));
    EXPECT_EQ(reap_inherited(), 0u);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, WNOHANG), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
}

}  // namespace
}  // namespace qm::platform
