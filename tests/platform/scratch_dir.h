#pragma once
// A fresh folder for one test, removed with everything in it afterwards, and
// reading a file back.
//
// A test program that is killed (at its time limit, say) runs no destructor,
// so its folders stay behind. Their names carry the program's process id,
// qm-test-<pid>-[<what>-]XXXXXX, and the first folder a test program makes
// removes those of test programs that no longer run. The names are short:
// the folders hold the sockets of the daemons some tests start, and a
// socket's path has little room.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace qm::platform::testing {

inline constexpr std::string_view test_folder_mark = "qm-test-";

// The process id in the name of a test program's folder; none for any other name.
inline std::optional<pid_t> test_folder_owner(std::string_view name) {
    if (!name.starts_with(test_folder_mark)) return std::nullopt;
    name.remove_prefix(test_folder_mark.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
    return pid;
}

// Removes the folders in `temp` of test programs that have ended.
inline void remove_folders_of_ended_tests(const std::filesystem::path& temp) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const auto owner = test_folder_owner(it->path().filename().string());
        if (!owner || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

// A fresh folder of this test program under the temporary folder; `what`,
// if given, tells whose it is.
inline std::filesystem::path make_test_folder(std::string_view what) {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    static std::once_flag swept;
    std::call_once(swept, [&] { remove_folders_of_ended_tests(temp); });
    std::string name = std::string(test_folder_mark) + std::to_string(::getpid());
    if (!what.empty()) name += "-" + std::string(what);
    std::string pattern = (temp / (name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

class ScratchDir {
public:
    explicit ScratchDir(std::string_view what = {}) : path_(make_test_folder(what)) {}
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The whole content of a file, or "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) { return read_file(path, 1u << 30).value_or(""); }

}  // namespace qm::platform::testing
