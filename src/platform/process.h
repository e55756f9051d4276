#pragma once
// Child processes: started from an absolute program path and an argument vector
// (never through a shell), with a chosen environment, working folder and
// standard streams.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace qm::platform {

// Ignores SIGPIPE in this process, so that writing to a pipe whose reader has
// gone fails with EPIPE instead of ending the application. Call once at start;
// children still start with the default action.
void ignore_sigpipe();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file this process opens later takes a standard stream's number (an error
// line would go into it). Call first thing in main, before anything opens a file.
void fill_standard_descriptors();

// How a child ended.
class ExitStatus {
public:
    // From a wait status as waitpid reports it.
    static ExitStatus from_wait_status(int wait_status) { return ExitStatus(wait_status); }

    bool success() const;                // exited with code 0
    std::optional<int> code() const;     // the exit code, when it exited
    std::optional<int> signal() const;   // the signal, when one ended it
    // "exit code: 3", or "signal: 9 (SIGKILL)" for a child ended by a signal.
    std::string to_string() const;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

private:
    explicit ExitStatus(int wait_status) : wait_status_(wait_status) {}
    int wait_status_;
};

// Where one of the child's standard streams goes.
class Stdio {
public:
    enum class Kind { inherit, null, pipe, append_file, descriptor };

    static Stdio inherit() { return Stdio(Kind::inherit); }
    static Stdio null() { return Stdio(Kind::null); }
    // A new pipe; the parent's end is taken from the Child.
    static Stdio pipe() { return Stdio(Kind::pipe); }
    // The file, opened for appending and created (0600) when missing.
    static Stdio append_to(std::filesystem::path file);
    // A descriptor of the caller's (not taken over): the child gets a copy of it.
    static Stdio descriptor(int fd);

    Kind kind() const { return kind_; }
    const std::filesystem::path& file() const { return file_; }
    int fd() const { return fd_; }

private:
    explicit Stdio(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::filesystem::path file_;
    int fd_ = -1;
};

// The number a descriptor handed over with Command::pass_descriptor has in the child.
inline constexpr int passed_descriptor_number = 3;

// What to start: program, arguments, environment, working folder, streams.
// By default the child inherits this process's environment and working folder
// and all three streams.
class Command {
public:
    explicit Command(std::filesystem::path program);

    Command& arg(std::string value);
    Command& args(const std::vector<std::string>& values);
    // Sets a variable; a later set or remove of the same name wins.
    Command& env_set(const std::string& name, std::string value);
    Command& env_remove(const std::string& name);
    // Starts from an empty environment instead of this process's one, and drops
    // every change made so far.
    Command& env_clear();
    Command& current_dir(std::filesystem::path dir);
    Command& stdin_to(Stdio stdio);
    Command& stdout_to(Stdio stdio);
    Command& stderr_to(Stdio stdio);
    // Starts the child as the leader of a session of its own, and so of a
    // process group of its own with its id, so that Child::kill() also
    // reaches whatever it starts in turn, and so that what it leaves running
    // in its group is killed when it is reaped (unless it was detached).
    // Nothing it starts can move into this program's process group, which
    // lies in another session.
    Command& new_session();
    // Hands the child a copy of this descriptor of the caller's (not taken
    // over) as its descriptor passed_descriptor_number: a file it can open
    // again through /proc/self/fd, whatever its name leads to by then.
    Command& pass_descriptor(int fd);

    const std::filesystem::path& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }  // without the program
    const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
    bool inherits_environment() const { return !env_cleared_; }
    // The variables the child will start with, given this process's environment now.
    std::map<std::string, std::string> environment() const;
    // What was set (a value) or removed (nothing) on top of the base environment.
    const std::map<std::string, std::optional<std::string>>& env_changes() const { return env_changes_; }
    const Stdio& stdin_stdio() const { return stdin_; }
    const Stdio& stdout_stdio() const { return stdout_; }
    const Stdio& stderr_stdio() const { return stderr_; }
    bool leads_session() const { return new_session_; }
    std::optional<int> passed_descriptor() const { return passed_fd_; }

private:
    std::filesystem::path program_;
    std::vector<std::string> args_;
    bool env_cleared_ = false;
    std::map<std::string, std::optional<std::string>> env_changes_;
    std::optional<std::filesystem::path> cwd_;
    Stdio stdin_ = Stdio::inherit();
    Stdio stdout_ = Stdio::inherit();
    Stdio stderr_ = Stdio::inherit();
    bool new_session_ = false;
    std::optional<int> passed_fd_;
};

// A started child. Its exit status is collected once and kept, so the process
// id is never signalled after it was reaped (when it may belong to another
// process). Safe to use from several threads.
//
// Destroying a Child that has not been waited for kills and reaps it, so that
// no process or zombie outlives its owner; detach() hands it off instead.
// Reaping a group leader (try_wait, wait) first kills its whole group, since
// afterwards the group could no longer be named safely.
class HeldChild;

class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t id() const;

    // try_wait, has_ended, wait and kill fail only with a system call's error.
    // The status if the child has ended, nothing while it runs.
    std::expected<std::optional<ExitStatus>, OsError> try_wait();
    // Whether the child has ended, without collecting its status: an ended
    // child stays unreaped, so its process group keeps its id and kill() still
    // reaches what it left running there.
    std::expected<bool, OsError> has_ended();
    // Blocks until the child ends. Closes our end of its standard input first,
    // so that a child reading it to the end does not wait for us forever.
    std::expected<ExitStatus, OsError> wait();
    // Sends SIGKILL unless the child was already reaped; doing it again is
    // harmless. A child started with Command::new_session() gets it
    // together with every process of its group.
    std::expected<void, OsError> kill();

    // A descriptor that becomes readable once the child has ended (a pidfd),
    // for waiting on it without reaping it. Opened only while the child is
    // unreaped, so it names this child and no later holder of its id; ESRCH
    // once it was reaped.
    std::expected<UniqueFd, OsError> open_pidfd();

    // Our ends of the pipes asked for with Stdio::pipe(); empty otherwise, or
    // once taken.
    UniqueFd take_stdin();
    UniqueFd take_stdout();
    UniqueFd take_stderr();

    // Lets the child run on without an owner; a background thread reaps it,
    // leaving alone whatever it started.
    void detach();

    class Killer;
    // A way for another part of the program to kill this child while its
    // owner waits for it; see Killer.
    Killer killer() const;

private:
    friend std::expected<Child, std::string> spawn(const Command&);
    friend std::expected<HeldChild, std::string> spawn_held(const Command&);
    struct State;
    explicit Child(std::shared_ptr<State> state);
    // A child just started, with our ends of its pipes (stdin, stdout, stderr).
    static Child adopt(pid_t pid, bool leads_group, std::array<UniqueFd, 3>& ours);
    std::shared_ptr<State> state_;
};

// Kills a child, as Child::kill() does, on behalf of whoever owns it. It never
// keeps the child alive and never signals a process id that was given back:
// once the Child is gone, detached or its child reaped, kill() does nothing.
class Child::Killer {
public:
    Killer() = default;
    void kill() const;

private:
    friend class Child;
    explicit Killer(std::weak_ptr<State> state) : state_(std::move(state)) {}
    std::weak_ptr<State> state_;
};

// Starts the command. The program path must be absolute. Every descriptor of
// this process other than the three chosen streams is closed in the child, and
// the child starts with default signal actions and an empty signal mask.
std::expected<Child, std::string> spawn(const Command& command);

// A child started as spawn() starts it, but held before it runs anything of
// its program: it has its process id, its group (when it leads one), its
// streams and working folder, and waits until release(). Let go unreleased,
// or should this process end first, it ends without running the program.
class HeldChild {
public:
    HeldChild(HeldChild&&) noexcept = default;
    HeldChild& operator=(HeldChild&&) noexcept = default;

    pid_t id() const { return child_.id(); }
    Child::Killer killer() const { return child_.killer(); }

    // Lets the child run its program. Fails when it cannot (the program
    // could not be run, or the child was ended while held); the child is
    // reaped then.
    std::expected<Child, std::string> release() &&;

private:
    friend std::expected<HeldChild, std::string> spawn_held(const Command&);
    HeldChild(Child child, UniqueFd gate, UniqueFd exec_failure)
        : child_(std::move(child)), exec_failure_(std::move(exec_failure)), gate_(std::move(gate)) {}
    // Gone in reverse order: the gate closes first, so the child ends by
    // itself before it is killed and reaped.
    Child child_;
    UniqueFd exec_failure_;  // carries the errno of a failed start; closed by a successful exec
    UniqueFd gate_;          // one byte lets the child go on
};

std::expected<HeldChild, std::string> spawn_held(const Command& command);

}  // namespace qm::platform
