#pragma once
// Real peers for the backend tests: a scripted HTTP peer on loopback, the
// runtime stand-in installed into a temporary resource folder, and small
// runtime fixtures; plus a look at which children this process has.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "places/temp_dir.h"
#include "platform/files.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "platform/process_state.h"

namespace qm::testing {

namespace fs = std::filesystem;

inline fs::path source_dir() { return QM_SOURCE_DIR; }
inline fs::path standin_dir() { return source_dir() / "stand-ins" / "runtime"; }
inline fs::path fixture(const std::string& name) { return source_dir() / "tests" / "backend" / "fixtures" / name; }

// Sends every byte (a peer that has gone is ignored).
inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Waits until the client closes its end (or `limit` passes), reading what it sends.
inline void hold_until_client_closes(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[256];
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, 20) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

// An HTTP peer on 127.0.0.1 that reads each request (head and
// Content-Length body) and then runs its script on the connection.
class PeerServer {
public:
    using Script = std::function<void(int fd, const std::string& request)>;

    explicit PeerServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    // Answers every request with these bytes, then closes.
    static Script replying(std::string bytes) {
        return [bytes = std::move(bytes)](int fd, const std::string&) { send_all(fd, bytes); };
    }

    ~PeerServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t connections() { return connections_; }

private:
    static std::string read_request(int fd) {
        std::string data;
        char buffer[4096];
        std::size_t wanted = std::string::npos;
        for (;;) {
            if (wanted == std::string::npos) {
                if (const auto head_end = data.find("\r\n\r\n"); head_end != std::string::npos) {
                    std::size_t body = 0;
                    if (const auto at = data.find("Content-Length: "); at != std::string::npos && at < head_end)
                        body = std::stoul(data.substr(at + 16));
                    wanted = head_end + 4 + body;
                }
            }
            if (wanted != std::string::npos && data.size() >= wanted) return data;
            pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, 5000) <= 0) return data;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return data;
            data.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void serve() {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            ++connections_;
            std::string request = read_request(fd);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            script_(fd, request);
            ::close(fd);
        }
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The processes whose parent is this process. Other processes come and go
// while /proc is read, so one that vanishes on the way is simply skipped.
inline std::set<pid_t> children_of_self() {
    std::set<pid_t> children;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A failed read leaves the line empty, and the process is skipped.
        const std::string stat = platform::read_file(it->path() / "stat", 64 * 1024).value_or("");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == self) children.insert(std::stoi(name));
    }
    EXPECT_FALSE(ec) << "reading /proc: " << ec.message();
    return children;
}

inline bool process_exists(pid_t pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); }

// The helpers that runtime stand-in commands left behind are recorded in the
// file their leave_helper switch names, one id a line. Answers those still
// running a few seconds on, after killing them so that a failing test leaves
// nothing for long, and removes the file so that no later check meets an id
// given out again.
inline std::vector<pid_t> kill_surviving_helpers(const fs::path& pid_file) {
    std::vector<pid_t> survivors;
    std::ifstream in(pid_file);
    for (std::string line; std::getline(in, line);) {
        const pid_t pid = std::stoi(line);
        if (platform::testing::ends_soon(pid)) continue;
        survivors.push_back(pid);
        ::kill(pid, SIGKILL);
    }
    std::error_code ignored;
    fs::remove(pid_file, ignored);
    return survivors;
}

// Runs a program to its end; its exit code (-1 when it could not run).
inline int run_program(const fs::path& program, const std::vector<std::string>& args) {
    platform::Command command(program);
    command.args(args);
    command.stdout_to(platform::Stdio::null());
    auto child = platform::spawn(command);
    if (!child) return -1;
    auto status = child->wait();
    return status && status->code() ? *status->code() : -1;
}

// Installs the runtime stand-in as <resource>/runtime/peldacode-runtime.exe
// (and <resource>/web unless without_web).
inline void install_standin(const fs::path& resource, bool without_web = false) {
    std::vector<std::string> args{resource.string()};
    if (without_web) args.push_back("--no-web");
    ASSERT_EQ(run_program(standin_dir() / "install-as-runtime", args), 0);
}

// Copies a fixture program to `target` as an executable.
inline void install_fixture(const std::string& name, const fs::path& target) {
    fs::create_directories(target.parent_path());
    fs::copy_file(fixture(name), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all);
}

// Another program holding a lock file (flock) until it goes.
struct StateLockHolder {
    platform::Child child;
    platform::UniqueFd input;

    static platform::Child spawn_holder(const std::filesystem::path& file) {
        platform::Command command("/usr/bin/python3");
        command.args({"-c",
                      "import fcntl, os, sys\n"
                      "os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)\n"
                      "f = open(sys.argv[1], 'a')\n"
                      "fcntl.flock(f, fcntl.LOCK_EX)\n"
                      "print('locked', flush=True)\n"
                      "sys.stdin.read()\n",
                      file.string()});
        command.stdin_to(platform::Stdio::pipe()).stdout_to(platform::Stdio::pipe());
        auto child = platform::spawn(command);
        if (!child) throw std::runtime_error(child.error());
        return std::move(*child);
    }

    explicit StateLockHolder(const std::filesystem::path& file) : child(spawn_holder(file)) {
        input = child.take_stdin();
        platform::LineReader lines(child.take_stdout(), 64);
        EXPECT_EQ(lines.next().value_or(std::nullopt), std::optional<std::string>("locked")) << "the holder did not lock";
    }
    ~StateLockHolder() {
        input.reset();
        (void)child.wait();
    }
};

// The file system's immutable flag on a file or folder, for a test run as
// root (whom modes do not stop): nothing can write to it, rename it or make
// anything in it until this goes. Does nothing for another user. Given
// FS_APPEND_FL instead, the file only takes what is appended to it.
class ImmutableFlag {
public:
    explicit ImmutableFlag(fs::path path, int flag = FS_IMMUTABLE_FL) : path_(std::move(path)), flag_(flag) {
        if (::geteuid() == 0) set_ = change(true);
    }
    ~ImmutableFlag() {
        if (set_) {
            EXPECT_TRUE(change(false)) << "the flag stays on " << path_;
        }
    }
    ImmutableFlag(const ImmutableFlag&) = delete;
    ImmutableFlag& operator=(const ImmutableFlag&) = delete;
    // Whether the flag is on.
    bool set() const { return set_; }

private:
    bool change(bool on) const {
        const platform::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        int flags = 0;
        if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? (flags | flag_) : (flags & ~flag_);
        return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
    fs::path path_;
    int flag_;
    bool set_ = false;
};

}  // namespace qm::testing
