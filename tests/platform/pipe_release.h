#pragma once
// For rows that put a pipe where the program expects a file: a program that
// waits in the open of that pipe is let go by the test, so the row fails in
// its bound instead of hanging the test program.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace qm::testing {

// Opens both ends of the pipe at `pipe` for a moment: whatever waits in an
// open of it, for reading or for writing, goes on.
inline void release_pipe(const std::filesystem::path& pipe) {
    const int both = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (both >= 0) ::close(both);
}

// Runs `call` on a thread of its own; whether it came back within `bound`.
// One that has not is let go from the pipe at `pipe`, and waited for.
inline bool returns_within(const std::filesystem::path& pipe, std::chrono::seconds bound,
                           const std::function<void()>& call) {
    std::promise<void> done;
    auto returned = done.get_future();
    std::thread calling([&] {
        call();
        done.set_value();
    });
    const bool in_time = returned.wait_for(bound) == std::future_status::ready;
    // Until it has come back: a call let go may open the pipe again.
    while (!in_time && returned.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        release_pipe(pipe);
    calling.join();
    return in_time;
}

}  // namespace qm::testing
