#pragma once
// What the app tests on the real GTK engine share: the bound of their waits
// and a private home, so that the app's data and web data stay out of the
// user's own.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qm::framework::testing {

// QM_GTK_TEST_TIMEOUT_MS changes the bound.
inline std::chrono::milliseconds gtk_test_timeout(std::chrono::milliseconds fallback) {
    if (const char* v = std::getenv("QM_GTK_TEST_TIMEOUT_MS")) return std::chrono::milliseconds(std::atol(v));
    return fallback;
}

// A fresh folder under the temporary folder becomes HOME and the XDG folders;
// no accessibility bus is asked for. Returns the folder; the caller removes it.
inline std::filesystem::path use_private_home(const std::string& prefix) {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const auto home = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    return home;
}

}  // namespace qm::framework::testing
