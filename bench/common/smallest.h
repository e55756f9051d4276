#pragma once
// The smallest form of a benchmark program, for the test suite: with
// QM_BENCH_SMALLEST=1 in the environment every benchmark runs once on its
// smallest input, so that the suite sees each of them run and print its
// figure. The figures of that form mean nothing.

#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace qm::bench {

inline bool smallest() {
    static const bool on = [] {
        const char* value = std::getenv("QM_BENCH_SMALLEST");
        return value != nullptr && *value != '\0' && std::string_view(value) != "0";
    }();
    return on;
}

// A fixed number of iterations, or one in the smallest form.
inline int iterations(int full) { return smallest() ? 1 : full; }

// A benchmark's own minimum time in seconds, or next to none in the smallest form.
inline double min_time(double full) { return smallest() ? 0.01 : full; }

// An input's size, or the smallest form's.
inline std::size_t size(std::size_t full, std::size_t small) { return smallest() ? small : full; }

}  // namespace qm::bench
