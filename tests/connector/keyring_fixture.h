#pragma once
// A session bus and a keyring of the test's own: dbus-daemon on a socket in
// a private folder, with no service it could start by itself, and
// gnome-keyring-daemon (secrets only) on it, its keyrings in the test's
// folder. The bus's socket and the keyring's (which cannot be abstract) are
// in a short folder of their own under /tmp, so that any TMPDIR leaves them
// room.
// The keyring is started unlocked with a password given on its standard
// input, or locked (started again without it); it can be frozen, so that it
// owns its bus name but never answers. DBUS_SESSION_BUS_ADDRESS names the bus
// for the life of the object. Teardown ends both daemons and fails when any
// process of the fixture is still there; should the test process end without
// a teardown (a crash, a kill), both daemons are killed with it. A daemon that
// ends before it is up fails the wait at once, with how it ended and what it
// wrote to its standard error.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "places/temp_dir.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace qm::connector::testing {

namespace keyring_detail {

namespace fs = std::filesystem;

// Empty when the file cannot be read, as when its process ended meanwhile.
inline std::string slurp_bytes(const fs::path& file) { return qm::platform::read_file(file, 1 << 20).value_or(""); }

// Processes whose command line or environment names `marker`.
inline std::vector<pid_t> processes_naming(const std::string& marker) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid()))
            continue;
        if (slurp_bytes(it->path() / "cmdline").find(marker) != std::string::npos ||
            slurp_bytes(it->path() / "environ").find(marker) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// A process as a failure names it: its id, command line (or name), the state
// /proc/<pid>/stat gives it, and its parent the same way, which tells a
// process still running from one on its way out or left unreaped.
inline std::string described(pid_t pid, bool with_parent = true) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::string command = slurp_bytes(proc / "cmdline");
    while (!command.empty() && command.back() == '\0') command.pop_back();
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.empty()) command = "[" + std::string(platform::trim_white_space(slurp_bytes(proc / "comm"))) + "]";
    const auto stat = platform::read_process_stat(pid);
    std::string text = std::to_string(pid) + " " + command;
    if (!stat) return text + " (gone)";
    text += std::string(" (state ") + stat->state;
    // A kill sent and not yet acted on: the process is stuck in the kernel.
    const std::string status = slurp_bytes(proc / "status");
    for (const char* field : {"\nShdPnd:\t", "\nSigPnd:\t"})
        if (const auto at = status.find(field); at != std::string::npos &&
            std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16) & (1ULL << (SIGKILL - 1))) {
            text += ", killed";
            break;
        }
    if (with_parent) text += ", parent " + described(stat->parent, false);
    return text + ")";
}

// What the bus at `address` answers to a call of the bus itself, asked with
// dbus-send, not through the code under test; none when the call fails.
inline std::optional<std::string> bus_reply(const std::string& address, const std::vector<std::string>& call) {
    platform::Command command("/usr/bin/dbus-send");
    command.arg("--bus=" + address)
        .arg("--print-reply")
        .arg("--dest=org.freedesktop.DBus")
        .arg("/org/freedesktop/DBus");
    for (const std::string& argument : call) command.arg(argument);
    command.stdin_to(platform::Stdio::null())
        .stdout_to(platform::Stdio::pipe())
        .stderr_to(platform::Stdio::null());
    auto child = platform::spawn(command);
    if (!child) return std::nullopt;
    platform::UniqueFd out = child->take_stdout();
    std::string reply;
    char buffer[512];
    for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
    const auto status = child->wait();
    if (!status || !status->success()) return std::nullopt;
    return reply;
}

// A bus is up once it answers, not once its socket is there: the daemon
// makes the socket a moment before it listens on it, and a client that
// connects in that moment is refused (the keyring daemon then runs on
// without the bus and never takes its name).
inline bool bus_answers(const std::string& address) {
    return bus_reply(address, {"org.freedesktop.DBus.GetId"}).has_value();
}

}  // namespace keyring_detail

class PrivateKeyring {
public:
    PrivateKeyring() {
        namespace fs = std::filesystem;
        for (const fs::path& dir : {runtime_dir(), root_ / "home", root_ / "data"}) {
            fs::create_directories(dir);
            fs::permissions(dir, fs::perms::owner_all);
        }
        qm::testing::write_file(root_ / "bus.conf", bus_config());
        bus_.emplace(spawn(daemon_command("/usr/bin/dbus-daemon")
                               .arg("--config-file=" + (root_ / "bus.conf").string())
                               .arg("--nofork")
                               .arg("--nopidfile"),
                           bus_errors()));
        EXPECT_TRUE(wait_while_running(*bus_, [&] { return keyring_detail::bus_answers(address()); }))
            << "the session bus did not come up: " << outcome(*bus_, bus_errors());
    }

    ~PrivateKeyring() {
        stop_keyring();
        bus_.reset();  // the handle kills and reaps the bus
        const auto left = keyring_detail::processes_naming(root_.path().string());
        EXPECT_TRUE(left.empty()) << "a process of the private keyring was left behind: "
                                  << keyring_detail::described(left.front());
    }

    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    std::string address() const { return address_of(sockets_); }

    // Starts the keyring daemon; with `unlocked`, its login keyring is made
    // (or opened) with the fixture's password. Waits until it owns its name.
    void start_keyring(bool unlocked) {
        stop_keyring();
        platform::Command command = daemon_command("/usr/bin/gnome-keyring-daemon");
        command.arg("--foreground").arg("--components=secrets");
        if (unlocked) command.arg("--unlock");
        command.env_clear()
            .env_set("PATH", "/usr/bin:/bin")
            .env_set("HOME", (root_ / "home").string())
            .env_set("XDG_RUNTIME_DIR", runtime_dir().string())
            .env_set("XDG_DATA_HOME", (root_ / "data").string())
            .env_set("DBUS_SESSION_BUS_ADDRESS", address())
            // Its debug lines say why it quit, when it quits by itself.
            .env_set("G_MESSAGES_DEBUG", "all")
            .stdin_to(unlocked ? platform::Stdio::pipe() : platform::Stdio::null());
        keyring_.emplace(spawn(command, keyring_errors()));
        if (unlocked) {
            platform::UniqueFd input = keyring_->take_stdin();
            EXPECT_TRUE(platform::write_all(input.get(), "fixture password").has_value());
        }
        EXPECT_TRUE(wait_while_running(*keyring_, [&] { return secrets_name_owned(); }))
            << "the keyring did not take its bus name: " << outcome(*keyring_, keyring_errors())
            << "\nits bus: " << outcome(*bus_, bus_errors());
    }

    // The login keyring as after a new login without its password: its
    // items stay, locked.
    void lock() { start_keyring(false); }

    // The keyring keeps its name on the bus and answers nothing more.
    void freeze() {
        ASSERT_TRUE(keyring_);
        ASSERT_EQ(::kill(keyring_->id(), SIGSTOP), 0);
        frozen_ = true;
    }

    void stop_keyring() {
        if (!keyring_) return;
        (void)keyring_->kill();
        if (frozen_) (void)::kill(keyring_->id(), SIGCONT);
        (void)keyring_->wait();
        keyring_.reset();
        frozen_ = false;
        // The name is free again before the next keyring starts.
        EXPECT_TRUE(wait_for([&] { return !secrets_name_owned(); }));
    }

private:
    qm::testing::TempDir root_;
    platform::testing::SocketDir sockets_{"bus"};
    qm::testing::ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", address_of(sockets_)};
    std::optional<platform::Child> bus_;
    std::optional<platform::Child> keyring_;
    bool frozen_ = false;

    static std::string address_of(const platform::testing::SocketDir& sockets) {
        return "unix:path=" + (sockets / "bus").string();
    }

    // Where the keyring makes its control socket.
    std::filesystem::path runtime_dir() const { return sockets_ / "run"; }

    std::string bus_config() const {
        // No service directory: nothing is started on the bus behind the test's back.
        return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>" + address() + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }

    // The daemon started through setpriv, which has the system kill it when
    // the thread that started it (the test's main thread) ends, for whatever
    // reason; a teardown that never runs leaves nothing behind.
    static platform::Command daemon_command(const std::string& program) {
        platform::Command command("/usr/bin/setpriv");
        command.arg("--pdeathsig").arg("KILL").arg("--").arg(program);
        return command;
    }

    // What each daemon writes to its standard error, from its latest start,
    // for a failure to show.
    std::filesystem::path bus_errors() const { return root_ / "bus.err"; }
    std::filesystem::path keyring_errors() const { return root_ / "keyring.err"; }

    static platform::Child spawn(platform::Command& command, const std::filesystem::path& errors) {
        std::filesystem::remove(errors);
        command.new_session().stdout_to(platform::Stdio::null()).stderr_to(platform::Stdio::append_to(errors));
        if (command.stdin_stdio().kind() == platform::Stdio::Kind::inherit) command.stdin_to(platform::Stdio::null());
        auto child = platform::spawn(command);
        if (!child) throw std::runtime_error("cannot start " + command.program().string() + ": " + child.error());
        return std::move(*child);
    }
    static platform::Child spawn(platform::Command&& command, const std::filesystem::path& errors) {
        return spawn(command, errors);
    }

    template <class Done>
    static bool wait_for(Done done) {
        using namespace std::chrono_literals;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Waits for `done` as long as the daemon runs: one that ended will never
    // bring it about.
    template <class Done>
    static bool wait_while_running(platform::Child& daemon, Done done) {
        bool ended = false;
        return wait_for([&] {
                   if (done()) return true;
                   ended = daemon.has_ended().value_or(true);
                   return ended;
               }) &&
               !ended;
    }

    // The daemon as it is, or how it ended, with what it wrote to its
    // standard error.
    static std::string outcome(platform::Child& daemon, const std::filesystem::path& errors) {
        std::string text = keyring_detail::described(daemon.id());
        if (daemon.has_ended().value_or(false)) {
            const auto status = daemon.wait();
            text += status ? ", ended with " + status->to_string() : ", ended";
        }
        const std::string written(platform::trim_white_space(keyring_detail::slurp_bytes(errors)));
        return text + "; its standard error: " + (written.empty() ? "(nothing)" : "\n" + written);
    }

    bool secrets_name_owned() const {
        const auto reply = keyring_detail::bus_reply(
            address(), {"org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
        return reply && reply->find("boolean true") != std::string::npos;
    }
};

}  // namespace qm::connector::testing
