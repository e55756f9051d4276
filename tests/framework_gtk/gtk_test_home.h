#pragma once
// What the app tests on the real GTK engine share: the bound of their waits
// and a private home, so that the app's data and web data stay out of the
// user's own.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/scratch_dir.h"

namespace qm::framework::testing {

// QM_GTK_TEST_TIMEOUT_MS changes the bound.
inline std::chrono::milliseconds gtk_test_timeout(std::chrono::milliseconds fallback) {
    if (const char* v = std::getenv("QM_GTK_TEST_TIMEOUT_MS")) return std::chrono::milliseconds(std::atol(v));
    return fallback;
}

// A fresh folder of the test program (see make_test_folder) becomes HOME and
// the XDG folders; no accessibility bus is asked for. Returns the folder; the
// caller removes it.
inline std::filesystem::path use_private_home(std::string_view what) {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const auto home = platform::testing::make_test_folder(what);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    return home;
}

}  // namespace qm::framework::testing
