#pragma once
// Whether a process (a helper a child left behind, say) is still running.

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/process_lookup.h"

namespace qm::platform::testing {

// Whether the process is gone, a zombie whose parent has not reaped it yet,
// or one being reaped right now (shown dead for a moment before it goes).
inline bool ended_or_zombie(pid_t pid) {
    const auto stat = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat", 64 * 1024);
    if (!stat) return true;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return false;
    const std::string state = stat->substr(close + 2, 1);
    return state == "Z" || state == "X" || state == "x";
}

// Whether the process ends within a few seconds (a killed one needs a moment).
inline bool ends_soon(pid_t pid) {
    // Once seen ended it stays so: a second look could find the process
    // half reaped, or its id given to another.
    for (int i = 0; i < 5000; ++i) {
        if (ended_or_zombie(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ended_or_zombie(pid);
}

// Whether the process comes to wait in a read() within a few seconds, as a
// child held before it runs anything waits on its gate (a child that ran its
// program at once would be doing anything else).
inline bool comes_to_wait_in_read(pid_t pid) {
    const std::string in_read = std::to_string(SYS_read) + " ";
    const auto path = std::filesystem::path("/proc") / std::to_string(pid) / "syscall";
    for (int i = 0; i < 5000; ++i) {
        if (read_file(path, 4096).value_or("").starts_with(in_read)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Live, not a zombie.
inline bool runs(pid_t pid) {
    const auto stat = read_process_stat(pid);
    return stat && !stat->ended();
}

// Looks every millisecond, `looks` times (about ten seconds unless told),
// until `done` holds.
inline bool until(const std::function<bool()>& done, int looks = 10'000) {
    for (int i = 0; i < looks; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace qm::platform::testing
