// GDK takes the first display a process opens for the rest of its life, and
// each window test here (suite ShellWindows) runs an Xvfb of its own that
// ends with it: a second one in the same process would draw on a display
// that is gone. So the program runs one window test a process (ctest starts
// each in a process of its own) and, given more, refuses before any test
// begins, with one line.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

constexpr const char* window_suite = "ShellWindows";

class OneWindowTestAProcess : public ::testing::EmptyTestEventListener {
    // Called once the filter has been applied and before anything runs or prints.
    void OnTestProgramStart(const ::testing::UnitTest& unit) override {
        int window_tests = 0;
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const auto* suite = unit.GetTestSuite(i);
            if (std::strcmp(suite->name(), window_suite) == 0) window_tests += suite->test_to_run_count();
        }
        const int repeat = GTEST_FLAG_GET(repeat);
        if (window_tests <= 1 && (window_tests == 0 || repeat == 1)) return;
        std::fprintf(stderr,
                     "refused: this program runs one %s test a process, once (%d chosen, --gtest_repeat=%d); "
                     "choose one with --gtest_filter\n",
                     window_suite, window_tests, repeat);
        std::fflush(stderr);
        std::_Exit(2);
    }
};

// Registered before main runs, so that it hears the start before the test
// main's own listeners start anything.
[[maybe_unused]] const auto* const registered = [] {
    auto* listener = new OneWindowTestAProcess;
    ::testing::UnitTest::GetInstance()->listeners().Append(listener);
    return listener;
}();

}  // namespace
