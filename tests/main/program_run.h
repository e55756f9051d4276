#pragma once
// Running the built executables as child processes in the tests: a scratch
// folder of their own, and what a run printed and how it ended.

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/scratch_dir.h"

namespace qm::main::testing {

namespace fs = std::filesystem;

using platform::testing::ScratchDir;

struct RunResult {
    std::optional<int> code;  // none when a signal ended it
    std::string out;
    std::string err;
};

// Runs the program to its end with standard input closed. `env` entries
// replace (a value) or remove (none) variables of this process's environment.
inline RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env = {}) {
    platform::Command command(program);
    command.args(args)
        .stdin_to(platform::Stdio::null())
        .stdout_to(platform::Stdio::pipe())
        .stderr_to(platform::Stdio::pipe());
    for (const auto& [name, value] : env) {
        if (value) {
            command.env_set(name, *value);
        } else {
            command.env_remove(name);
        }
    }
    auto child = platform::spawn(command);
    if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error());
    platform::UniqueFd out = child->take_stdout(), err = child->take_stderr();
    RunResult result;
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    auto status = child->wait();
    if (!status) throw std::runtime_error("cannot wait for " + program.string() + ": " + status.error().text());
    result.code = status->code();
    return result;
}

// A desktop program run on `display` with a home of its own below `home`
// (HOME and the XDG folders), no accessibility bus and no Wayland, its
// output appended to out.log and err.log there.
inline platform::Command desktop_command(const fs::path& program, const std::string& display, const fs::path& home) {
    platform::Command command(program);
    command.env_set("DISPLAY", display)
        .env_set("NO_AT_BRIDGE", "1")
        .env_set("HOME", home.string())
        .env_set("XDG_CONFIG_HOME", (home / "config").string())
        .env_set("XDG_DATA_HOME", (home / "data").string())
        .env_set("XDG_CACHE_HOME", (home / "cache").string())
        .env_remove("WAYLAND_DISPLAY")
        .stdin_to(platform::Stdio::null())
        .stdout_to(platform::Stdio::append_to(home / "out.log"))
        .stderr_to(platform::Stdio::append_to(home / "err.log"));
    return command;
}

// Where the build put its executables.
inline fs::path built_program(const std::string& name) { return fs::path(QM_BINARY_DIR) / "bin" / name; }

// The whole file as text; empty when it cannot be read.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Looks every 50 ms until `done` holds or the deadline has passed.
template <class F>
bool wait_until(std::chrono::steady_clock::time_point deadline, F done) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace qm::main::testing
