#pragma once
// Runs the child_probe fixture and collects what it prints.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace qm::platform::testing {

// Whether the process is gone, or a zombie whose parent has not reaped it yet.
inline bool ended_or_zombie(pid_t pid) {
    std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

// Whether the process ends within a few seconds (a killed one needs a moment).
inline bool ends_soon(pid_t pid) {
    for (int i = 0; i < 5000 && !ended_or_zombie(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ended_or_zombie(pid);
}

inline Command probe(std::vector<std::string> args) {
    Command command(QM_CHILD_PROBE);
    command.args(args);
    return command;
}

struct ProbeRun {
    std::string out;
    ExitStatus status;
};

// Starts the command with standard output on a pipe, reads it to the end and waits.
inline ProbeRun run_to_end(Command command) {
    command.stdout_to(Stdio::pipe());
    auto child = spawn(command);
    if (!child) throw std::runtime_error("spawn failed: " + child.error());
    UniqueFd out = child->take_stdout();
    auto text = read_to_end(out.get(), 1 << 20);
    if (!text) throw std::runtime_error("read failed: " + text.error());
    auto status = child->wait();
    if (!status) throw std::runtime_error("wait failed: " + status.error());
    return ProbeRun{*text, *status};
}

}  // namespace qm::platform::testing
