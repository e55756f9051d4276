#include "framework/recovery_backoff.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::framework {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Each case: the moments (ms after a start) at which the process ended, and
// for each the wait before a new one (none: the window gives up).
TEST(RecoveryBackoff, WaitsLongerEachTimeAndGivesUpAfterTooManyEndsInAPeriod) {
    const RecoveryPolicy policy{.first_wait = 500ms, .longest_wait = 1'500ms, .recoveries = 4, .period = 60s};
    struct Case {
        const char* name;
        std::vector<int> ends_at_ms;
        std::vector<std::optional<int>> waits_ms;
    };
    const Case cases[] = {
        {"a single end is recovered at once", {0}, {0}},
        {"ends soon after another wait longer each time, up to the longest wait, then give up",
         {0, 250, 1'000, 2'500, 4'000},
         {0, 500, 1'000, 1'500, std::nullopt}},
        {"ends a period apart are each the first", {0, 60'000, 120'000, 180'000, 240'000, 300'000},
         {0, 0, 0, 0, 0, 0}},
        {"only the ends within the last period count", {0, 30'000, 59'000, 61'000, 89'000, 100'000},
         {0, 500, 1'000, 1'000, 1'500, 1'500}},
        {"once given up, further ends within the period are not recovered either",
         {0, 1, 2, 3, 4, 5, 30'000},
         {0, 500, 1'000, 1'500, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.ends_at_ms.size(), c.waits_ms.size());
        RecoveryBackoff backoff(policy);
        const RecoveryBackoff::TimePoint start{};
        for (std::size_t i = 0; i < c.ends_at_ms.size(); ++i) {
            const auto wait = backoff.ended(start + milliseconds(c.ends_at_ms[i]));
            const std::optional<milliseconds> expected =
                c.waits_ms[i] ? std::optional<milliseconds>(milliseconds(*c.waits_ms[i])) : std::nullopt;
            EXPECT_EQ(wait, expected) << "end " << i << " at " << c.ends_at_ms[i] << " ms";
        }
    }
}

// A window brought back by hand starts over: only the ends after that count,
// so it gives up again after as many, and its waits begin again from none.
TEST(RecoveryBackoff, AStartOverCountsOnlyTheEndsAfterIt) {
    const RecoveryPolicy policy{.first_wait = 500ms, .longest_wait = 1'500ms, .recoveries = 2, .period = 60s};
    constexpr int kStartOver = -1;
    struct Case {
        const char* name;
        std::vector<int> steps;  // the moments (ms) of the ends, and kStartOver
        std::vector<std::optional<int>> waits_ms;  // one per end
    };
    const Case cases[] = {
        {"after giving up, as many ends again give up again",
         {0, 1, 2, kStartOver, 3, 4, 5},
         {0, 500, std::nullopt, 0, 500, std::nullopt}},
        {"ends that would have given up are recovered after a start over",
         {0, 1, 2, 3, kStartOver, 4},
         {0, 500, std::nullopt, std::nullopt, 0}},
        {"a start over before giving up forgets the ends too", {0, 1, kStartOver, 2, 3}, {0, 500, 0, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryBackoff backoff(policy);
        const RecoveryBackoff::TimePoint start{};
        std::vector<std::optional<milliseconds>> waits;
        for (const int step : c.steps) {
            if (step == kStartOver)
                backoff.start_over();
            else
                waits.push_back(backoff.ended(start + milliseconds(step)));
        }
        std::vector<std::optional<milliseconds>> expected;
        for (const auto& w : c.waits_ms) expected.push_back(w ? std::optional<milliseconds>(milliseconds(*w)) : std::nullopt);
        EXPECT_EQ(waits, expected);
    }
}

// The program's own settings: 25 ends a quarter of a second apart (a page
// that brings its process down on every load) get four recoveries, the
// first at once, and nothing after the fifth end.
TEST(RecoveryBackoff, TheDefaultsStopACrashLoopAfterFourRecoveries) {
    RecoveryBackoff backoff;
    const RecoveryBackoff::TimePoint start{};
    std::vector<std::optional<milliseconds>> waits;
    for (int i = 0; i < 25; ++i) waits.push_back(backoff.ended(start + i * 250ms));
    const std::vector<std::optional<milliseconds>> expected_start{0ms, 500ms, 1'000ms, 2'000ms, std::nullopt};
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 5), expected_start);
    for (std::size_t i = 5; i < waits.size(); ++i) EXPECT_EQ(waits[i], std::nullopt) << i;
}

}  // namespace
}  // namespace qm::framework
