#pragma once
// Whether a process (a helper a child left behind, say) is still running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/files.h"

namespace qm::platform::testing {

// Whether the process is gone, or a zombie whose parent has not reaped it yet.
inline bool ended_or_zombie(pid_t pid) {
    const auto stat = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat", 64 * 1024);
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && stat->substr(close + 2, 1) == "Z";
}

// Whether the process ends within a few seconds (a killed one needs a moment).
inline bool ends_soon(pid_t pid) {
    for (int i = 0; i < 5000 && !ended_or_zombie(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ended_or_zombie(pid);
}

}  // namespace qm::platform::testing
