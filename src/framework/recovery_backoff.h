#pragma once
// When a window whose web process ended shows its page again: at once the
// first time; after a wait that doubles each time when it ends again soon
// after; and not at all once it has ended too often within a while. A page
// that brings its process down on every load then costs a few processes,
// never a stream of them (the web engine ends the whole program when a
// process it starts dies before it has reported in). A window that gave up
// comes back only when the user or the application asks for a page.

#include <chrono>
#include <deque>
#include <optional>

namespace qm::framework {

struct RecoveryPolicy {
    // Before the second recovery within `period`; each further one waits twice as long.
    std::chrono::milliseconds first_wait{500};
    std::chrono::milliseconds longest_wait{8'000};
    // Ends within `period` that are still recovered; the next one is not.
    int recoveries = 4;
    std::chrono::milliseconds period{60'000};
};

class RecoveryBackoff {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit RecoveryBackoff(RecoveryPolicy policy = {}) : policy_(policy) {}

    // The process ended at `now`: how long to wait before starting a new
    // one, or none when the window gives up.
    std::optional<std::chrono::milliseconds> ended(TimePoint now);
    // The window was brought back by hand after it gave up: the ends before
    // count no more, and as many again give up again.
    void start_over() { ends_.clear(); }

private:
    RecoveryPolicy policy_;
    std::deque<TimePoint> ends_;  // within the last period, oldest first
};

}  // namespace qm::framework
