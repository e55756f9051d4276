#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/leftover_mark.h"
#include "platform/let_run_mark.h"
#include "platform/os_error.h"
#include "platform/spawned_children.h"
#include "platform/text.h"

extern char** environ;

namespace qm::platform {

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

void fill_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number, this one: those below it are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened > 2) ::close(opened);
    }
}

// ---- ExitStatus

bool ExitStatus::success() const { return code() == 0; }

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(wait_status_)) return WEXITSTATUS(wait_status_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(wait_status_)) return WTERMSIG(wait_status_);
    return std::nullopt;
}

std::string ExitStatus::to_string() const {
    if (auto exit_code = code()) return "exit code: " + std::to_string(*exit_code);
    if (auto sig = signal()) {
        std::string text = "signal: " + std::to_string(*sig);
        if (const char* name = sigabbrev_np(*sig)) text += std::string(" (SIG") + name + ")";
        if (WCOREDUMP(wait_status_)) text += " (core dumped)";
        return text;
    }
    return "wait status: " + std::to_string(wait_status_);
}

// ---- Stdio and Command

Stdio Stdio::append_to(std::filesystem::path file) {
    Stdio stdio(Kind::append_file);
    stdio.file_ = std::move(file);
    return stdio;
}

Stdio Stdio::descriptor(int fd) {
    Stdio stdio(Kind::descriptor);
    stdio.fd_ = fd;
    return stdio;
}

namespace {

void check_env_name(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
        throw std::invalid_argument("invalid environment variable name: " + name);
}

}  // namespace

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
}

Command& Command::env_set(const std::string& name, std::string value) {
    check_env_name(name);
    env_changes_[name] = std::move(value);
    return *this;
}

Command& Command::env_remove(const std::string& name) {
    check_env_name(name);
    env_changes_[name] = std::nullopt;
    return *this;
}

Command& Command::env_clear() {
    env_cleared_ = true;
    env_changes_.clear();
    return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
}

Command& Command::stdin_to(Stdio stdio) {
    stdin_ = std::move(stdio);
    return *this;
}

Command& Command::stdout_to(Stdio stdio) {
    stdout_ = std::move(stdio);
    return *this;
}

Command& Command::stderr_to(Stdio stdio) {
    stderr_ = std::move(stdio);
    return *this;
}

Command& Command::new_session() {
    new_session_ = true;
    return *this;
}

Command& Command::pass_descriptor(int fd) {
    passed_fd_ = fd;
    return *this;
}

std::map<std::string, std::string> Command::environment() const {
    std::map<std::string, std::string> env;
    if (!env_cleared_) {
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text(*entry);
            const auto eq = text.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            // The first definition counts, as getenv sees it.
            env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
        }
        // A mark is given only by let_run_on(), never passed on from whoever started us.
        env.erase(std::string(let_run_variable));
    }
    for (const auto& [name, value] : env_changes_) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    return env;
}

// ---- Child

struct Child::State {
    pid_t pid = -1;
    bool leads_group = false;
    bool detached = false;  // left to run on: what it started may outlive it
    std::mutex mutex;
    std::optional<ExitStatus> status;  // set once, when the child is reaped
    UniqueFd in, out, err;

    // With mutex held. Reaps the child if it has ended. A group leader's group
    // is killed first: once the leader is reaped its id may be handed out
    // again, and whatever it left running could no longer be reached.
    std::expected<std::optional<ExitStatus>, OsError> poll_locked() {
        if (status) return status;
        if (leads_group && !detached) {
            auto ended = ended_locked();
            if (!ended) return std::unexpected(ended.error());
            if (!*ended) return std::nullopt;
            // Best effort: a failure here must not keep the child unreaped.
            (void)::kill(-pid, SIGKILL);
        }
        for (;;) {
            int wait_status = 0;
            const pid_t got = ::waitpid(pid, &wait_status, WNOHANG);
            if (got == pid) {
                status = ExitStatus::from_wait_status(wait_status);
                spawned_children::reaped(pid);
                return status;
            }
            if (got == 0) return std::nullopt;
            if (errno != EINTR) return std::unexpected(OsError::last());
        }
    }

    std::expected<ExitStatus, OsError> wait() {
        {
            std::lock_guard lock(mutex);
            in.reset();
        }
        for (;;) {
            {
                std::lock_guard lock(mutex);
                auto polled = poll_locked();
                if (!polled) return std::unexpected(polled.error());
                if (*polled) return **polled;
            }
            // Wait without reaping, so that reaping only ever happens under the
            // lock and kill() never meets a process id that was given back.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno != EINTR) {
                const int error_number = errno;
                std::lock_guard lock(mutex);
                if (status) return *status;  // another thread reaped it meanwhile
                return std::unexpected(OsError{error_number});
            }
        }
    }

    // With mutex held. Whether the child has ended, leaving it unreaped.
    std::expected<bool, OsError> ended_locked() {
        if (status) return true;
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
                return info.si_pid == pid;
            if (errno != EINTR) return std::unexpected(OsError::last());
        }
    }

    // `owned_only`: not once the child was detached (a Killer's call).
    std::expected<void, OsError> kill(bool owned_only = false) {
        std::lock_guard lock(mutex);
        if (status || (owned_only && detached)) return {};
        // While the leader is unreaped its process id cannot be handed out
        // again, so the group id still names this child's group.
        const pid_t target = leads_group ? -pid : pid;
        if (::kill(target, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(OsError::last());
        return {};
    }
};

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child old(std::move(*this));  // the old child is killed and reaped here
        state_ = std::move(other.state_);
    }
    return *this;
}

Child::~Child() {
    if (!state_) return;
    (void)state_->kill();
    (void)state_->wait();
}

pid_t Child::id() const { return state_->pid; }

std::expected<std::optional<ExitStatus>, OsError> Child::try_wait() {
    std::lock_guard lock(state_->mutex);
    return state_->poll_locked();
}

std::expected<bool, OsError> Child::has_ended() {
    std::lock_guard lock(state_->mutex);
    return state_->ended_locked();
}

std::expected<ExitStatus, OsError> Child::wait() { return state_->wait(); }

std::expected<void, OsError> Child::kill() { return state_->kill(); }

std::expected<UniqueFd, OsError> Child::open_pidfd() {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return std::unexpected(OsError{ESRCH});
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, state_->pid, 0)));
    if (!fd) return std::unexpected(OsError::last());
    return fd;
}

UniqueFd Child::take_stdin() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->in);
}

UniqueFd Child::take_stdout() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->out);
}

UniqueFd Child::take_stderr() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->err);
}

void Child::detach() {
    const std::shared_ptr<State> state = std::move(state_);
    {
        std::lock_guard lock(state->mutex);
        state->detached = true;
        state->out.reset();
        state->err.reset();
    }
    // What it leaves in its group may outlive us too, as it may.
    if (state->leads_group) spawned_children::keep_group(state->pid);
    std::thread([state] {
        {
            std::lock_guard lock(state->mutex);
            state->in.reset();
        }
        // Once it has ended, and before it is reaped, what it started has
        // come to us: a marked program that leads a session of its own is
        // noted, so that what it starts stays let run on after it; under the
        // notes' own lock, so that an exit under way does not hold it up.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        note_let_run_leaders();
        (void)state->wait();
    }).detach();
}

Child::Killer Child::killer() const { return Killer(state_); }

void Child::Killer::kill() const {
    // A detached child is nobody's to end any more.
    if (const std::shared_ptr<State> state = state_.lock()) (void)state->kill(true);
}

// ---- spawn

namespace {

// Keeps the descriptors we hand to a child above 2, so that moving one onto a
// standard stream never meets itself (dup2 onto the same number would leave it
// close-on-exec) or overwrites another source.
std::expected<UniqueFd, std::string> above_stdio(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(last_os_error_text());
    return UniqueFd(moved);
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

std::unexpected<std::string> spawn_error(int error_number) {
    return std::unexpected(os_error_text(error_number));
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Opens what the child's standard stream `target` receives into `source`
// (nothing for an inherited one); `ours` receives the parent's end of a pipe.
std::expected<void, std::string> open_stream(const Stdio& stdio, int target, UniqueFd& source, UniqueFd& ours) {
    switch (stdio.kind()) {
        case Stdio::Kind::inherit:
            return {};
        case Stdio::Kind::null: {
            const int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0) return std::unexpected(last_os_error_text());
            auto moved = above_stdio(UniqueFd(fd));
            if (!moved) return std::unexpected(moved.error());
            source = std::move(*moved);
            return {};
        }
        case Stdio::Kind::pipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(last_os_error_text());
            UniqueFd read_end(ends[0]), write_end(ends[1]);
            auto child_end = above_stdio(target == 0 ? std::move(read_end) : std::move(write_end));
            if (!child_end) return std::unexpected(child_end.error());
            source = std::move(*child_end);
            ours = target == 0 ? std::move(write_end) : std::move(read_end);
            return {};
        }
        case Stdio::Kind::append_file: {
            const int fd = ::open(stdio.file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0) return std::unexpected(last_os_error_text());
            auto moved = above_stdio(UniqueFd(fd));
            if (!moved) return std::unexpected(moved.error());
            source = std::move(*moved);
            return {};
        }
        case Stdio::Kind::descriptor: {
            // Our own copy, so that the caller's descriptor number plays no part.
            const int copy = ::fcntl(stdio.fd(), F_DUPFD_CLOEXEC, 3);
            if (copy < 0) return std::unexpected(last_os_error_text());
            source = UniqueFd(copy);
            return {};
        }
    }
    return {};
}

// Everything a child is started with, made before it is started: what runs
// between fork and exec may not allocate.
struct Plan {
    std::string program;
    std::vector<std::string> argv_text, env_text;
    std::vector<char*> argv, envp;
    std::array<UniqueFd, 3> sources;  // what each standard stream receives; none: inherited
    std::array<UniqueFd, 3> ours;     // our ends of the pipes
    // Our copy of the descriptor handed over, above the number it is moved
    // to, so that it never meets itself; none without one.
    UniqueFd passed;
    std::optional<std::string> working_dir;
    bool leads_group = false;
    // Started with this run's mark: let run on at exit.
    bool let_run = false;
};

std::expected<void, std::string> make_plan(const Command& command, Plan& plan) {
    plan.program = command.program().string();
    if (!command.program().is_absolute()) return std::unexpected("program path is not absolute: " + plan.program);
    if (has_nul(plan.program)) return std::unexpected(std::string("program path contains a NUL byte"));
    plan.argv_text.push_back(plan.program);
    for (const auto& value : command.arguments()) {
        if (has_nul(value)) return std::unexpected(std::string("argument contains a NUL byte"));
        plan.argv_text.push_back(value);
    }
    auto environment = command.environment();
    if (const auto mark = environment.find(std::string(let_run_variable)); mark != environment.end())
        plan.let_run = mark->second == let_run_value();
    // A child given an environment of its own still carries the test programs'
    // mark, so that what it leaves running is found as the test's leftover.
    if (const char* mark = std::getenv(leftover_mark_variable)) environment[leftover_mark_variable] = mark;
    for (const auto& [name, value] : environment) {
        if (has_nul(value)) return std::unexpected("environment variable " + name + " contains a NUL byte");
        plan.env_text.push_back(name + "=" + value);
    }
    for (auto& text : plan.argv_text) plan.argv.push_back(text.data());
    plan.argv.push_back(nullptr);
    for (auto& text : plan.env_text) plan.envp.push_back(text.data());
    plan.envp.push_back(nullptr);
    const std::array<const Stdio*, 3> streams{&command.stdin_stdio(), &command.stdout_stdio(),
                                              &command.stderr_stdio()};
    for (int target = 0; target < 3; ++target) {
        auto opened = open_stream(*streams[target], target, plan.sources[target], plan.ours[target]);
        if (!opened) return opened;
    }
    if (command.passed_descriptor()) {
        plan.passed = UniqueFd(::fcntl(*command.passed_descriptor(), F_DUPFD_CLOEXEC, passed_descriptor_number + 1));
        if (!plan.passed) return std::unexpected(last_os_error_text());
    }
    if (command.working_dir()) plan.working_dir = command.working_dir()->string();
    plan.leads_group = command.leads_session();
    return {};
}

// In the child of fork(): only calls that are safe there. Reports the errno
// of a step that failed on `failure`, and ends.
[[noreturn]] void fail_held(int failure) {
    const int error_number = errno;
    (void)!::write(failure, &error_number, sizeof error_number);
    ::_exit(127);
}

// Closes every descriptor from `first` up, except the two given (above it).
void close_all_but(unsigned first, int keep_a, int keep_b) {
    const unsigned low = static_cast<unsigned>(std::min(keep_a, keep_b));
    const unsigned high = static_cast<unsigned>(std::max(keep_a, keep_b));
    if (low > first) (void)::close_range(first, low - 1, 0);
    if (high > low + 1) (void)::close_range(low + 1, high - 1, 0);
    (void)::close_range(high + 1, ~0U, 0);
}

[[noreturn]] void run_held(const Plan& plan, int gate, int failure) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        (void)::sigaction(signal_number, &default_action, nullptr);
    if (plan.leads_group) {
        if (::setsid() < 0) fail_held(failure);
        // The parent returns once the session is there, for a kill of the group to reach.
        const char led = 1;
        ssize_t sent = 0;
        do {
            sent = ::send(gate, &led, 1, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent != 1) ::_exit(127);
    }
    for (int target = 0; target < 3; ++target)
        if (plan.sources[target] && ::dup2(plan.sources[target].get(), target) < 0) fail_held(failure);
    if (plan.passed && ::dup2(plan.passed.get(), passed_descriptor_number) < 0) fail_held(failure);
    if (plan.working_dir && ::chdir(plan.working_dir->c_str()) != 0) fail_held(failure);
    close_all_but(plan.passed ? passed_descriptor_number + 1 : 3, gate, failure);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the program runs before the parent says so; an end of the
    // gate without a word (the parent gone, or giving up) ends the child here.
    char go = 0;
    ssize_t got = 0;
    do {
        got = ::read(gate, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(127);
    ::close(gate);
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    fail_held(failure);
}

}  // namespace

std::expected<Child, std::string> spawn(const Command& command) {
    Plan plan;
    if (auto made = make_plan(command, plan); !made) return std::unexpected(made.error());

    SpawnActions actions;
    for (int target = 0; target < 3; ++target) {
        if (!plan.sources[target]) continue;
        if (const int rc = posix_spawn_file_actions_adddup2(actions.get(), plan.sources[target].get(), target);
            rc != 0)
            return spawn_error(rc);
    }
    if (plan.passed) {
        if (const int rc = posix_spawn_file_actions_adddup2(actions.get(), plan.passed.get(), passed_descriptor_number);
            rc != 0)
            return spawn_error(rc);
    }
    // Whatever another part of the program opened without close-on-exec stays here.
    const int first_closed = plan.passed ? passed_descriptor_number + 1 : 3;
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), first_closed); rc != 0)
        return spawn_error(rc);
    if (plan.working_dir) {
        const int rc = posix_spawn_file_actions_addchdir_np(actions.get(), plan.working_dir->c_str());
        if (rc != 0) return spawn_error(rc);
    }

    SpawnAttributes attributes;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (plan.leads_group) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(attributes.get(), flags);

    pid_t pid = -1;
    {
        // Written down before anyone looking for inherited children can see it.
        const auto record = spawned_children::lock();
        const int rc = ::posix_spawn(&pid, plan.program.c_str(), actions.get(), attributes.get(), plan.argv.data(),
                                     plan.envp.data());
        if (rc != 0) return spawn_error(rc);
        spawned_children::started(pid);
        if (plan.let_run && plan.leads_group) note_let_run_marked(pid);
    }
    return Child::adopt(pid, plan.leads_group, plan.ours);
}

Child Child::adopt(pid_t pid, bool leads_group, std::array<UniqueFd, 3>& ours) {
    auto state = std::make_shared<Child::State>();
    state->pid = pid;
    state->leads_group = leads_group;
    state->in = std::move(ours[0]);
    state->out = std::move(ours[1]);
    state->err = std::move(ours[2]);
    return Child(std::move(state));
}

std::expected<HeldChild, std::string> spawn_held(const Command& command) {
    Plan plan;
    if (auto made = make_plan(command, plan); !made) return std::unexpected(made.error());
    // A socket rather than a pipe, so that a word to a child that has gone
    // fails instead of raising SIGPIPE.
    int gate_ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate_ends) != 0)
        return std::unexpected(last_os_error_text());
    UniqueFd gate_ours(gate_ends[0]), gate_theirs(gate_ends[1]);
    int failure_ends[2];
    if (::pipe2(failure_ends, O_CLOEXEC) != 0) return std::unexpected(last_os_error_text());
    UniqueFd failure_ours(failure_ends[0]), failure_theirs(failure_ends[1]);
    // Both above the descriptor handed over, which the child gets as its own.
    UniqueFd gate(::fcntl(gate_theirs.get(), F_DUPFD_CLOEXEC, passed_descriptor_number + 1));
    if (!gate) return std::unexpected(last_os_error_text());
    UniqueFd failure(::fcntl(failure_theirs.get(), F_DUPFD_CLOEXEC, passed_descriptor_number + 1));
    if (!failure) return std::unexpected(last_os_error_text());
    gate_theirs.reset();
    failure_theirs.reset();

    // No handler of ours may run in the child before it has set every signal
    // to its default. _Fork runs no fork handlers of other libraries in the
    // child, which may only make calls that are safe after a fork.
    sigset_t all, before;
    sigfillset(&all);
    pid_t pid = -1;
    int fork_error = 0;
    {
        // Written down before anyone looking for inherited children can see it.
        const auto record = spawned_children::lock();
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        pid = ::_Fork();
        if (pid == 0) run_held(plan, gate.get(), failure.get());
        fork_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (pid > 0) spawned_children::started(pid);
    }
    if (pid < 0) return spawn_error(fork_error);
    // Its word that it leads its session (and group), or the end of the gate
    // from a child that could not, whose reason release() then gives.
    if (plan.leads_group) {
        gate.reset();
        failure.reset();
        char led = 0;
        ssize_t got = 0;
        do {
            got = ::read(gate_ours.get(), &led, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 1 && plan.let_run) note_let_run_marked(pid);
    }
    return HeldChild(Child::adopt(pid, plan.leads_group, plan.ours), std::move(gate_ours),
                     std::move(failure_ours));
}

std::expected<Child, std::string> HeldChild::release() && {
    const char go = 1;
    ssize_t sent = 0;
    do {
        sent = ::send(gate_.get(), &go, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    const int send_error = errno;
    gate_.reset();
    // A successful exec closes the other end without a word. A child that
    // failed to get ready says why there before it ends, which may be before
    // the word above reached it: its reason wins over the word's failure.
    int error_number = 0;
    std::size_t got = 0;
    while (got < sizeof error_number) {
        const ssize_t n = ::read(exec_failure_.get(), reinterpret_cast<char*>(&error_number) + got,
                                 sizeof error_number - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    exec_failure_.reset();
    // A child that cannot go on is reaped here, not left to whoever holds this.
    if (got == sizeof error_number || sent != 1) {
        const Child ended = std::move(child_);
        return std::unexpected(os_error_text(got == sizeof error_number ? error_number : send_error));
    }
    return std::move(child_);
}

}  // namespace qm::platform
