/*
 * Starts real child processes and checks what they receive, where their streams go, how their end
 * is told and what is left of them. A test mostly describes a child as a Command for the probe
 * program, then either lets run_to_end collect its output and status, or spawns it and drives the
 * Child by hand. What the probe prints is the evidence, so expected strings mirror its lines
 * exactly. Environment variables and the signal mask belong to the test process, so tests that
 * change them put them back; SIGPIPE stays ignored once set so.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/child_output.h"
#include "platform/leftover_mark.h"
#include "platform/line_reader.h"
#include "platform/probe.h"
#include "platform/scratch_dir.h"

namespace qm::platform {
namespace {

using testing::ended_or_zombie;
using testing::probe;
using testing::run_to_end;
using testing::ScratchDir;
using testing::slurp;

TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
    // A shell would expand "$HOME" and "*", strip the quotes, split at ";" and "|" and drop the
    // empty argument, so each of these would come out different if one were involved.
    const std::vector<std::string> args{"two words", "$HOME", "*", "'quoted'", "a;b|c", "", "back\\slash"};
    std::vector<std::string> probe_args{"args"};
    probe_args.insert(probe_args.end(), args.begin(), args.end());
    std::string expected;
    // The probe prints one argument per line, so the empty one must show as an empty line.
    for (const auto& arg : args) expected += arg + "\n";
    EXPECT_EQ(run_to_end(probe(probe_args)).out, expected);
}

// One way to prepare the child's environment: `setup` changes a fresh Command, `expected` is the
// probe's whole answer.
struct EnvCase {
    const char* name;
    std::function<void(Command&)> setup;
    const char* expected;
};

TEST(Process, EnvironmentIsInheritedChangedOrExplicit) {
    ::setenv("QM_PROBE_INHERITED", "from parent", 1);
    ::setenv("QM_PROBE_DROPPED", "dropped", 1);
    // The parent never sets QM_PROBE_SET, so a value there can come only from the command. In the
    // last case env_clear drops the parent's variables and also the "early" set before it; only
    // what is set afterwards remains.
    const std::vector<EnvCase> cases{
        {"inherited as is", [](Command&) {},
         "QM_PROBE_INHERITED=from parent\nQM_PROBE_DROPPED=dropped\nQM_PROBE_SET unset\n"},
        {"set and removed on top",
         [](Command& c) { c.env_set("QM_PROBE_SET", "x=y").env_remove("QM_PROBE_DROPPED"); },
         "QM_PROBE_INHERITED=from parent\nQM_PROBE_DROPPED unset\nQM_PROBE_SET=x=y\n"},
        {"later change wins",
         [](Command& c) {
             // For one name the last call counts: removed, then set to 2, gives 2. Setting an
             // inherited name replaces the parent's value.
             c.env_remove("QM_PROBE_SET").env_set("QM_PROBE_SET", "2").env_set("QM_PROBE_INHERITED", "over");
         },
         "QM_PROBE_INHERITED=over\nQM_PROBE_DROPPED=dropped\nQM_PROBE_SET=2\n"},
        {"explicit environment only",
         [](Command& c) { c.env_set("QM_PROBE_DROPPED", "early").env_clear().env_set("QM_PROBE_SET", "only"); },
         "QM_PROBE_INHERITED unset\nQM_PROBE_DROPPED unset\nQM_PROBE_SET=only\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The probe answers in the order asked, which fixes the order of the three lines in every
        // expected string.
        Command command = probe({"env", "QM_PROBE_INHERITED", "QM_PROBE_DROPPED", "QM_PROBE_SET"});
        c.setup(command);
        EXPECT_EQ(run_to_end(command).out, c.expected);
    }
    // Cleared with nothing set afterwards, the environment is really empty: not even PATH is
    // filled in.
    Command bare = probe({"env", "PATH"});
    bare.env_clear();
    EXPECT_TRUE(bare.environment().empty());
    EXPECT_EQ(run_to_end(bare).out, "PATH unset\n");
    ::unsetenv("QM_PROBE_INHERITED");
    ::unsetenv("QM_PROBE_DROPPED");
}

// The mark the test programs set before each test reaches a child given an
// environment of its own too, so that what it leaves running is found.
TEST(Process, TheLeftoverMarkReachesEveryChild) {
    const char* mark = std::getenv(leftover_mark_variable);
    // Stops here when the mark is missing, since a string cannot be built from a null pointer
    // below.
    ASSERT_NE(mark, nullptr) << "the test program's main sets it";
    const std::string expected = std::string(leftover_mark_variable) + "=" + mark + "\n";
    // Neither clearing the environment nor removing the variable by name may take the mark away,
    // so all three cases expect the same line.
    const std::vector<std::pair<const char*, std::function<void(Command&)>>> cases{
        {"inherited", [](Command&) {}},
        {"an explicit environment", [](Command& c) { c.env_clear().env_set("PATH", "/bin"); }},
        {"removed on top", [](Command& c) { c.env_remove(leftover_mark_variable); }},
    };
    for (const auto& [name, setup] : cases) {
        SCOPED_TRACE(name);
        Command command = probe({"env", leftover_mark_variable});
        setup(command);
        EXPECT_EQ(run_to_end(command).out, expected);
    }
}

TEST(Process, WorkingFolderIsChosenOrInherited) {
    ScratchDir dir;
    // The temporary folder may be reached through a symbolic link, while a process's working
    // folder is reported with links resolved.
    const auto canonical = std::filesystem::canonical(dir.path());
    Command in_dir = probe({"cwd"});
    in_dir.current_dir(dir.path());
    EXPECT_EQ(run_to_end(in_dir).out, canonical.string() + "\n");
    EXPECT_EQ(run_to_end(probe({"cwd"})).out, std::filesystem::current_path().string() + "\n");

    // A folder that cannot be entered fails the spawn itself; the child is not started in some
    // other folder instead.
    Command missing = probe({"cwd"});
    missing.current_dir(dir / "absent");
    EXPECT_FALSE(spawn(missing).has_value());
}

TEST(Process, StreamsGoToNullFilesAndDescriptors) {
    ScratchDir dir;
    // Null input: the child sees end of input at once.
    Command from_null = probe({"cat"});
    from_null.stdin_to(Stdio::null());
    EXPECT_EQ(run_to_end(from_null).out, "");

    // Append keeps what the file held and adds each run's output after it.
    const auto log = dir / "append.log";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the first child appends.
    std::ofstream(log) << "before\n";
    // Two runs are needed: opening with truncation would leave only "two", and writing from the
    // start would overwrite "before".
    for (const char* text : {"one", "two"}) {
        Command command = probe({"out", text});
        command.stdout_to(Stdio::append_to(log));
        auto child = spawn(command);
        ASSERT_TRUE(child.has_value()) << child.error();
        EXPECT_TRUE(child->wait()->success());
    }
    EXPECT_EQ(slurp(log), "before\none\ntwo\n");

    // Output and error on one descriptor land in the order written; the caller keeps its descriptor.
    const auto both = dir / "both.log";
    // Both children write through this one open file and so share its offset: "to stdout" and its
    // newline take 10 bytes, and the second child goes on at offset 10 although the file was not
    // opened for appending.
    UniqueFd fd(::open(both.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    for (const auto& [stream, text] : {std::pair{"out", "to stdout"}, std::pair{"err", "to stderr"}}) {
        Command command = probe({stream, text});
        command.stdout_to(Stdio::descriptor(fd.get())).stderr_to(Stdio::descriptor(fd.get()));
        auto child = spawn(command);
        ASSERT_TRUE(child.has_value()) << child.error();
        EXPECT_TRUE(child->wait()->success());
    }
    // F_GETFD gives -1 for a closed descriptor, so this shows that neither spawn closed ours.
    EXPECT_GE(::fcntl(fd.get(), F_GETFD), 0);
    EXPECT_EQ(slurp(both), "to stdout\nto stderr\n");

    // The file cannot be created in a folder that does not exist, and spawn reports that with the
    // system's text and error number.
    Command to_missing_folder = probe({"out", "x"});
    to_missing_folder.stdout_to(Stdio::append_to(dir / "absent" / "x.log"));
    auto refused = spawn(to_missing_folder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "No such file or directory (os error 2)");
}

TEST(Process, SpawnFailuresAreReported) {
    // A relative program path is refused with a message of its own, not looked up in the working
    // folder or PATH.
    auto relative = spawn(Command("bin/true"));
    ASSERT_FALSE(relative.has_value());
    EXPECT_NE(relative.error().find("not absolute"), std::string::npos);

    // The failure to run the program comes back from spawn as an error, not later as the exit
    // status of a child.
    auto missing = spawn(Command("/nonexistent/program"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // The length 3 keeps the zero byte in the string. A program's arguments end at the first zero
    // byte, so the child could only have received "a"; spawn refuses rather than cut it.
    Command nul_arg = probe({"args", std::string("a\0b", 3)});
    EXPECT_FALSE(spawn(nul_arg).has_value());
}

TEST(Process, ExitStatusReadsAsCodeOrSignal) {
    auto exited = run_to_end(probe({"exit", "3"})).status;
    EXPECT_EQ(exited.code(), 3);
    EXPECT_FALSE(exited.success());
    EXPECT_EQ(exited.to_string(), "exit code: 3");
    EXPECT_TRUE(run_to_end(probe({"exit", "0"})).status.success());

    // This probe does not end by itself, so the signal must be what ended it.
    auto child = spawn(probe({"hang"}));
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->kill().has_value());
    auto killed = child->wait();
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->signal(), SIGKILL);
    // A child ended by a signal has no exit code at all; it is not turned into a number such as
    // 128 + 9 = 137, as shells do.
    EXPECT_FALSE(killed->code().has_value());
    EXPECT_EQ(killed->to_string(), "signal: 9 (SIGKILL)");
}

TEST(Process, TryWaitKillAndWaitAreRepeatable) {
    auto child = spawn(probe({"hang"}));
    ASSERT_TRUE(child.has_value());
    // The outer value tells whether asking worked, the inner one whether the child has ended: here
    // the first is there and the second is empty.
    auto running = child->try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());

    EXPECT_TRUE(child->kill().has_value());
    EXPECT_TRUE(child->kill().has_value());
    // The system hands out an exit status once, and a second waitpid would fail. The Child must
    // keep the first answer for later calls of wait and try_wait.
    auto first = child->wait();
    auto second = child->wait();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, *second);
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.has_value() && polled->has_value());
    EXPECT_EQ(**polled, *first);
    EXPECT_TRUE(child->kill().has_value());  // after reaping: nothing to do, no error
}

// The pidfd wakes a waiter once the child ends, leaves it unreaped, and is
// refused once the child was reaped (its id may be another's by then).
TEST(Process, APidfdTellsTheEndWithoutReapingAndOnlyBeforeReaping) {
    auto child = spawn(probe({"hang"}));
    ASSERT_TRUE(child.has_value());
    auto pidfd = child->open_pidfd();
    ASSERT_TRUE(pidfd.has_value()) << pidfd.error().text();
    pollfd entry{.fd = pidfd->get(), .events = POLLIN, .revents = 0};
    // A limit of 0 looks without waiting, and the result 0 means that nothing is ready yet.
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "readable while the child runs";

    ASSERT_TRUE(child->kill().has_value());
    // Waits up to ten seconds for the end, as the kill may take a moment to land.
    EXPECT_EQ(::poll(&entry, 1, 10'000), 1) << "not readable once the child ended";
    // A process that has ended keeps its /proc entry until it is reaped, so the entry shows that
    // neither the kill nor the poll took the status.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child->id()))) << "the child was reaped";
    EXPECT_TRUE(child->open_pidfd().has_value()) << "refused while the child is unreaped";

    ASSERT_TRUE(child->wait().has_value());
    const auto after = child->open_pidfd();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().code, ESRCH);
}

TEST(Process, ConcurrentWaitAndKillAgree) {
    auto child = spawn(probe({"hang"}));
    ASSERT_TRUE(child.has_value());
    // Starts as an error, so that a result the thread never stored cannot pass for a status.
    std::expected<ExitStatus, OsError> waited = std::unexpected(OsError{});
    // The wait may begin before or after the kill, and both orders must give SIGKILL. If a blocked
    // wait kept kill out, this would hang, since only the kill ends the child.
    std::thread waiter([&] { waited = child->wait(); });
    EXPECT_TRUE(child->kill().has_value());
    // Joining first makes the thread's write to `waited` visible here and rules out a race.
    waiter.join();
    ASSERT_TRUE(waited.has_value()) << waited.error().text();
    EXPECT_EQ(waited->signal(), SIGKILL);
    EXPECT_TRUE(child->kill().has_value());
}

TEST(Process, ChildSeesEndOfInputAlthoughAnotherChildWasStartedMeanwhile) {
    Command first_command = probe({"cat"});
    first_command.stdin_to(Stdio::pipe()).stdout_to(Stdio::pipe());
    auto first = spawn(first_command);
    ASSERT_TRUE(first.has_value());
    // The second child must not inherit our end of the first child's input.
    Command second_command = probe({"cat"});
    second_command.stdin_to(Stdio::pipe()).stdout_to(Stdio::pipe());
    auto second = spawn(second_command);
    ASSERT_TRUE(second.has_value());

    UniqueFd input = first->take_stdin();
    ASSERT_TRUE(write_all(input.get(), "hello\n").has_value());
    // Closes our writing end. The child reads end of input only when no process holds a copy of
    // that end.
    input.reset();
    UniqueFd output = first->take_stdout();
    // A leak would leave the first child waiting for input forever; the poll
    // limit only turns that hang into a failure.
    pollfd ready{output.get(), POLLIN, 0};
    std::string text;
    for (;;) {
        // A pipe whose writers are gone also counts as ready, so the last round returns 1 and the
        // read then gives 0.
        ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << "the first child never saw end of input";
        char buffer[64];
        const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
        ASSERT_GE(got, 0);
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(text, "hello\n");
    EXPECT_TRUE(first->wait()->success());
    EXPECT_TRUE(second->wait()->success());  // wait closes its input
}

TEST(Process, ChildHoldsOnlyItsThreeStreams) {
    // A descriptor some other code opened without close-on-exec.
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray);
    // Makes sure of the premise: with close-on-exec set, the exec itself would close the
    // descriptor and the test would prove nothing.
    ASSERT_EQ(::fcntl(stray.get(), F_GETFD) & FD_CLOEXEC, 0);
    Command command = probe({"fds"});
    command.stdin_to(Stdio::pipe()).stderr_to(Stdio::null());
    EXPECT_EQ(run_to_end(command).out, "0 1 2\n");
}

// A descriptor handed over is the child's descriptor 3 (nothing else above
// the streams comes along) and names the file that was opened, whatever its
// name leads to by then; the caller keeps its own.
TEST(Process, APassedDescriptorIsTheChildsFourthAndStaysTheFileThatWasOpened) {
    ScratchDir dir;
    std::ofstream(dir / "archive") << "opened";
    UniqueFd opened(::open((dir / "archive").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    std::ofstream(dir / "other") << "put there since";
    // The name now leads to the second file, while `opened` still refers to the first, which no
    // longer has a name.
    std::filesystem::rename(dir / "other", dir / "archive");
    // Opened without close-on-exec on purpose: if it came along, the listing would show a fifth
    // number.
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray);

    Command listing = probe({"fds"});
    listing.stdin_to(Stdio::pipe()).stderr_to(Stdio::null()).pass_descriptor(opened.get());
    EXPECT_EQ(run_to_end(listing).out, "0 1 2 3\n");
    Command reading("/bin/cat");
    // Opening a /proc/self/fd entry leads to the file behind the descriptor, not to whatever its
    // old name leads to, so this reads "opened".
    reading.arg("/proc/self/fd/" + std::to_string(passed_descriptor_number)).pass_descriptor(opened.get());
    EXPECT_EQ(run_to_end(reading).out, "opened");
    EXPECT_GE(::fcntl(opened.get(), F_GETFD), 0);
}

TEST(Process, ChildStartsWithDefaultSignalsAndNoneBlocked) {
    // Ignored signals and the blocked set both survive an exec. Unless spawn resets them, the
    // child would start with SIGPIPE ignored and SIGUSR1 blocked.
    ignore_sigpipe();
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
    const auto out = run_to_end(probe({"signals"})).out;
    // Put back before the check, so that later tests run with the earlier mask whatever the
    // outcome.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(out, "SIGPIPE default, nothing blocked\n");

    // And in this process a write to a pipe without reader fails instead of killing us.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    // With the only reader gone, the write raises SIGPIPE, which is ignored, and so fails with
    // EPIPE (32).
    read_end.reset();
    auto written = write_all(write_end.get(), "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

TEST(Process, DroppingAChildKillsAndReapsIt) {
    pid_t pid = 0;
    {
        auto child = spawn(probe({"hang"}));
        ASSERT_TRUE(child.has_value());
        // Copied out, as the Child is gone after this block.
        pid = child->id();
    }
    // Reaped: the id names no process of ours any more (not even a zombie).
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    // For a child still running waitpid would return 0, for a zombie its id; -1 with ECHILD means
    // it is no child of ours any more.
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, MovingOverAChildStopsTheOldOne) {
    auto first = spawn(probe({"hang"}));
    auto second = spawn(probe({"exit", "0"}));
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Taken before the move, after which `first` names the other child.
    const pid_t old_pid = first->id();
    *first = std::move(*second);
    EXPECT_EQ(::waitpid(old_pid, nullptr, WNOHANG), -1);
    // The status is that of the child moved in: it exited with 0, while the old one was killed.
    EXPECT_TRUE(first->wait()->success());
}

TEST(Process, DetachedChildIsReapedInTheBackground) {
    Command command = probe({"cat"});
    // The probe copies its input until that ends. The writing end is not taken, so it is still
    // with the Child when it is detached.
    command.stdin_to(Stdio::pipe());
    auto child = spawn(command);
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->id();
    child->detach();
    // The background reaper closes the input, the child ends and is reaped; wait
    // for that by watching /proc rather than for a fixed time.
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    // At most 10,000 looks of a millisecond each, about ten seconds. A zombie still has its /proc
    // entry, so the loop ends early only once the child is reaped.
    for (int i = 0; i < 10'000 && std::filesystem::exists(proc); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(std::filesystem::exists(proc));
}

TEST(Process, PipeOutputReadsAsLines) {
    Command command = probe({"cat"});
    command.stdin_to(Stdio::pipe()).stdout_to(Stdio::pipe());
    auto child = spawn(command);
    ASSERT_TRUE(child.has_value());
    UniqueFd input = child->take_stdin();
    LineReader lines(child->take_stdout(), 64);
    ASSERT_TRUE(write_all(input.get(), "{\"type\":\"status\"}\nsecond").has_value());
    // The first line is given while the input is still open, so the reader does not wait for the
    // end of the output.
    EXPECT_EQ(lines.next().value(), std::optional<std::string>("{\"type\":\"status\"}"));
    // Lets the child end. Its last text has no newline, and still counts as a line once the output
    // ends; after it comes the empty value.
    input.reset();
    EXPECT_EQ(lines.next().value(), std::optional<std::string>("second"));
    EXPECT_EQ(lines.next().value(), std::nullopt);
    EXPECT_TRUE(child->wait()->success());
}

TEST(Process, AGroupLeaderTakesWhatItStartedAlongWhenKilled) {
    // The child ends at once; the helper it started keeps the output pipe open.
    Command command = probe({"orphan"});
    // Leading a session, the child also leads a process group with its own id, through which the
    // helper can be reached after the child has ended.
    command.stdout_to(Stdio::pipe()).new_session();
    auto child = spawn(command);
    ASSERT_TRUE(child.has_value());
    ChildOutputPipes pipes(*child);
    std::string out;
    // The pipe stays open, yet the wait ends when the child does.
    while (true) {
        ASSERT_TRUE(pipes.pump(std::chrono::milliseconds(-1), [&](OutputStream, std::string_view piece) {
                             out += piece;
                         }).has_value());
        // Asks without reaping, so the id stays taken and the later kill cannot hit a stranger's
        // group.
        auto ended = child->has_ended();
        ASSERT_TRUE(ended.has_value());
        if (*ended) break;
    }
    EXPECT_TRUE(pipes.open());
    // Ended but not reaped: the id still names it, and so its group.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(child->id())));
    EXPECT_TRUE(child->has_ended().value());

    // The helper goes with the group, and the pipe ends.
    ASSERT_TRUE(child->kill().has_value());
    // Up to 100 rounds of 100 ms, about ten seconds, for the helper to die and the last writing
    // end to close.
    for (int i = 0; i < 100 && pipes.open(); ++i) {
        ASSERT_TRUE(pipes.pump(std::chrono::milliseconds(100), [&](OutputStream, std::string_view piece) {
                             out += piece;
                         }).has_value());
    }
    EXPECT_FALSE(pipes.open());
    // The child had exited by itself before the kill, so its status is still success.
    EXPECT_TRUE(child->wait()->success());
    // The probe's output is the helper's process id.
    const pid_t helper = std::stoi(out);
    for (int i = 0; i < 5000 && !ended_or_zombie(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ended_or_zombie(helper));
}

// Each case ends the leader's story in one way, then looks at the helper it left in its group.
TEST(Process, ReapingAGroupLeaderTakesWhatItLeftRunningUnlessDetached) {
    enum class End { try_wait, wait, detach };
    struct Case {
        const char* name;
        End end;
        bool helper_survives;
    };
    const Case cases[] = {
        {"reaped by try_wait", End::try_wait, false},
        {"reaped by wait", End::wait, false},
        {"detached: left to run on", End::detach, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command command = probe({"orphan"});
        command.stdout_to(Stdio::pipe()).new_session();
        auto child = spawn(command);
        ASSERT_TRUE(child.has_value());
        const pid_t pid = child->id();
        LineReader lines(child->take_stdout(), 64);
        auto line = lines.next();
        // An empty inner value would mean that the output ended before the helper was named.
        ASSERT_TRUE(line.has_value() && line->has_value());
        const pid_t helper = std::stoi(**line);
        switch (c.end) {
            case End::try_wait: {
                while (!child->has_ended().value()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // The loop above has seen the child end, so this one call must find and reap it.
                auto polled = child->try_wait();
                ASSERT_TRUE(polled.has_value() && polled->has_value());
                break;
            }
            case End::wait:
                ASSERT_TRUE(child->wait().has_value());
                break;
            case End::detach:
                child->detach();
                // Waits for the leader to end first, so that the helper is looked at once it is
                // alone.
                ASSERT_TRUE(testing::ends_soon(pid));
                break;
        }
        // A helper meant to survive is looked at once; one meant to die gets a few seconds, as a
        // killed process needs a moment.
        const bool ended = c.helper_survives ? ended_or_zombie(helper) : testing::ends_soon(helper);
        if (!ended) ::kill(helper, SIGKILL);  // whatever was found, nothing outlives the test
        EXPECT_EQ(ended, !c.helper_survives);
    }
}

}  // namespace
}  // namespace qm::platform
