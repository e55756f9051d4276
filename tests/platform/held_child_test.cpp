// A child started held: it runs nothing of its program until it is let go,
// then starts as a spawned one does; let go unreleased it ends without
// running it. And the executable the system runs for a program, told before
// it runs, as the kernel then names it.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <thread>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/pipe_release.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/scratch_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using testing::comes_to_wait_in_read;
using testing::ended_or_zombie;
using testing::probe;
using testing::ScratchDir;
using testing::slurp;

// Starts the command held, lets it go, reads its output to the end and waits.
std::string run_held_to_end(Command command) {
    command.stdout_to(Stdio::pipe());
    auto held = spawn_held(command);
    if (!held) throw std::runtime_error("spawn_held failed: " + held.error());
    auto child = std::move(*held).release();
    if (!child) throw std::runtime_error("release failed: " + child.error());
    UniqueFd out = child->take_stdout();
    auto text = read_to_end(out.get(), 1 << 20);
    if (!text) throw std::runtime_error("read failed: " + text.error());
    if (!child->wait()) throw std::runtime_error("wait failed");
    return *text;
}

// Whether `pid` is a child of this process that has not been reaped.
bool unreaped_child(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(HeldChild, LetGoItStartsAsASpawnedChildDoes) {
    ScratchDir dir;
    ::setenv("QM_PROBE_INHERITED", "from parent", 1);
    struct Case {
        const char* name;
        std::function<Command()> command;
    };
    const Case cases[] = {
        {"arguments, without a shell", [] { return probe({"args", "two words", "$HOME", "a;b|c", ""}); }},
        {"the environment, changed on top",
         [] { return std::move(probe({"env", "QM_PROBE_INHERITED", "QM_PROBE_SET"}).env_set("QM_PROBE_SET", "x")); }},
        {"an explicit environment", [] { return std::move(probe({"env", "QM_PROBE_INHERITED"}).env_clear()); }},
        {"the working folder", [&] { return std::move(probe({"cwd"}).current_dir(dir.path())); }},
        {"only its three streams open, the gate's among the closed",
         [] { return std::move(probe({"fds"}).stdin_to(Stdio::pipe()).stderr_to(Stdio::null())); }},
        {"default signal actions, nothing blocked", [] { return probe({"signals"}); }},
        {"input from nothing", [] { return std::move(probe({"cat"}).stdin_to(Stdio::null())); }},
    };
    // Blocked here, as the work's threads may have it: never in the child.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_held_to_end(c.command()), testing::run_to_end(c.command()).out);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::unsetenv("QM_PROBE_INHERITED");
}

TEST(HeldChild, ItRunsNothingOfItsProgramUntilLetGo) {
    ScratchDir dir;
    Command command("/bin/sh");
    command.args({"-c", "echo ran > ran"}).current_dir(dir.path()).new_session();
    auto held = spawn_held(command);
    ASSERT_TRUE(held.has_value()) << held.error();
    // It leads a session of its own, and so its group, from the start.
    EXPECT_EQ(::getsid(held->id()), held->id());
    EXPECT_EQ(::getpgid(held->id()), held->id());
    ASSERT_TRUE(comes_to_wait_in_read(held->id())) << "it did not wait to be let go";
    // Its group is there while it is held, for a kill to reach.
    EXPECT_EQ(::getpgid(held->id()), held->id());
    // Still this program's image, waiting: the shell has not been run.
    EXPECT_EQ(running_executable(held->id()), running_executable(::getpid()));
    EXPECT_FALSE(fs::exists(dir / "ran"));

    auto child = std::move(*held).release();
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_TRUE(child->wait()->success());
    EXPECT_EQ(slurp(dir / "ran"), "ran\n");
}

TEST(HeldChild, LetGoUnreleasedOrEndedWhileHeldItNeverRunsItsProgram) {
    struct Case {
        const char* name;
        std::function<void(HeldChild&)> meanwhile;
    };
    const Case cases[] = {
        {"let go unreleased", [](HeldChild&) {}},
        {"its group killed while held", [](HeldChild& held) { held.killer().kill(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Command command("/bin/sh");
        command.args({"-c", "echo ran > ran"}).current_dir(dir.path()).new_session();
        pid_t pid = 0;
        {
            auto held = spawn_held(command);
            ASSERT_TRUE(held.has_value()) << held.error();
            pid = held->id();
            ASSERT_TRUE(comes_to_wait_in_read(pid)) << "it did not wait to be let go";
            c.meanwhile(*held);
            if (std::string_view(c.name) != "let go unreleased") {
                // Ended while held: letting it go finds it killed, whether or not it has gone yet.
                if (auto child = std::move(*held).release()) {
                    auto status = child->wait();
                    ASSERT_TRUE(status.has_value());
                    EXPECT_EQ(status->signal(), SIGKILL);
                }
            }
        }
        EXPECT_FALSE(unreaped_child(pid)) << "left unreaped";
        EXPECT_TRUE(ended_or_zombie(pid));
        EXPECT_FALSE(fs::exists(dir / "ran")) << "the program ran";
    }
}

TEST(HeldChild, WhatKeepsItFromStartingIsReportedWhenLetGo) {
    ScratchDir dir;
    struct Case {
        const char* name;
        Command command;
        std::string error;
    };
    const std::vector<Case> cases{
        {"no such program", Command("/nonexistent/program"), os_error_text(ENOENT)},
        {"no such working folder", std::move(probe({"cwd"}).current_dir(dir / "absent")), os_error_text(ENOENT)},
        {"not a program", Command(dir.path()), os_error_text(EACCES)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = spawn_held(c.command);
        ASSERT_TRUE(held.has_value()) << held.error();
        const pid_t pid = held->id();
        auto child = std::move(*held).release();
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error(), c.error);
        EXPECT_FALSE(unreaped_child(pid));
    }
    EXPECT_FALSE(spawn_held(Command("bin/true")).has_value()) << "a relative program was started";
}

// A child that could not get ready says why and ends before the word to go
// is sent: the word then fails too ("Broken pipe"), and the child's own
// reason is what the caller hears.
TEST(HeldChild, AReasonGivenBeforeTheWordWinsOverTheWordsOwnFailure) {
    ScratchDir dir;
    auto held = spawn_held(probe({"cwd"}).current_dir(dir / "absent"));
    ASSERT_TRUE(held.has_value()) << held.error();
    const pid_t pid = held->id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended_or_zombie(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ended_or_zombie(pid)) << "the child never ended";
    auto child = std::move(*held).release();
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), os_error_text(ENOENT));
    EXPECT_FALSE(unreaped_child(pid));
}

TEST(Executable, TheFileTheSystemRunsIsToldBeforeItRuns) {
    ScratchDir dir;
    auto script = [&](const std::string& name, const std::string& text) {
        const fs::path file = dir / name;
        std::ofstream(file) << text;
        fs::permissions(file, fs::perms::owner_all);
        return file;
    };
    const fs::path python = "/usr/bin/python3";
    const fs::path sh_script = script("sh-script", "#! /bin/sh -e\nsleep 600\n");
    const fs::path python_script = script("py-script", "#!" + python.string() + "\nimport time; time.sleep(600)\n");
    // A script whose interpreter is a script: the kernel follows both.
    const fs::path nested = script("nested", "#!" + sh_script.string() + "\n");
    struct Case {
        const char* name;
        fs::path program;
        fs::path runs;  // what the kernel runs for it
    };
    const Case cases[] = {
        {"a program", "/bin/sleep", "/bin/sleep"},
        {"a script, its interpreter after a space", sh_script, "/bin/sh"},
        {"a script whose interpreter is a link", python_script, python},
        {"a script run by a script", nested, "/bin/sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto told = executable_run_for(c.program);
        ASSERT_TRUE(told.has_value()) << told.error().text();
        EXPECT_EQ(told->path, fs::canonical(c.runs));
        // The kernel is the judge: what the child runs once it runs.
        Command command(c.program);
        if (c.program == "/bin/sleep") command.arg("600");
        // A script's shell starts `sleep` as a child of its own: in a group of
        // its own, killing and reaping it ends the sleep too.
        command.stdin_to(Stdio::null()).new_session();
        auto child = spawn(command);
        ASSERT_TRUE(child.has_value()) << child.error();
        EXPECT_EQ(running_executable(child->id()), told->identity);
        (void)child->kill();
        (void)child->wait();
    }

    struct Refusal {
        const char* name;
        fs::path program;
        int error;
    };
    const Refusal refusals[] = {
        {"no such program", dir / "absent", ENOENT},
        {"an interpreter that is not there", script("lost", "#!/nonexistent/interpreter\n"), ENOENT},
        {"a relative interpreter", script("relative", "#!sh\n"), ENOEXEC},
        {"no interpreter named", script("empty", "#!\n"), ENOEXEC},
        {"a pipe, which the system does not run", dir / "pipe", EACCES},
    };
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0700), 0);
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        std::optional<std::expected<Executable, OsError>> told;
        EXPECT_TRUE(qm::testing::returns_within(r.program, std::chrono::seconds(10),
                                                [&] { told = executable_run_for(r.program); }))
            << "it waited on what is there";
        ASSERT_TRUE(told.has_value());
        ASSERT_FALSE(told->has_value());
        EXPECT_EQ(told->error().code, r.error);
    }
}

}  // namespace
}  // namespace qm::platform
