#pragma once
// Runs the child_probe fixture and collects what it prints.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_state.h"

namespace qm::platform::testing {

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
    if (!status) throw std::runtime_error("wait failed: " + status.error().text());
    return ProbeRun{*text, *status};
}

}  // namespace qm::platform::testing
