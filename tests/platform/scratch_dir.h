#pragma once
// A fresh folder for one test, removed with everything in it afterwards, and
// reading a file back.
//
// A test program that is killed (at its time limit, say) runs no destructor,
// so its folders stay behind. Their names carry the program's process id,
// qm-test-<pid>-[<what>-]XXXXXX, and the first folder a test program makes
// removes those of test programs that no longer run.
//
// A socket's path holds at most 107 bytes, which a long TMPDIR can use up:
// sockets go in a SocketDir, made under /tmp whatever TMPDIR says.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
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

// Where socket folders are made: short, and the same under any TMPDIR.
inline const std::filesystem::path socket_folder_parent = "/tmp";

// A fresh folder of this test program in `temp`; `what`, if given, tells
// whose it is. The first folder made in a place sweeps it of ended programs'.
inline std::filesystem::path make_test_folder_in(const std::filesystem::path& temp, std::string_view what) {
    static std::mutex sweeping;
    static std::set<std::filesystem::path> swept;
    {
        const std::lock_guard lock(sweeping);
        if (swept.insert(temp).second) remove_folders_of_ended_tests(temp);
    }
    std::string name = std::string(test_folder_mark) + std::to_string(::getpid());
    if (!what.empty()) name += "-" + std::string(what);
    std::string pattern = (temp / (name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A fresh folder of this test program under the temporary folder.
inline std::filesystem::path make_test_folder(std::string_view what) {
    return make_test_folder_in(std::filesystem::temp_directory_path(), what);
}

class ScratchDir {
public:
    explicit ScratchDir(std::string_view what = {}) : ScratchDir(std::filesystem::temp_directory_path(), what) {}
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

protected:
    ScratchDir(const std::filesystem::path& under, std::string_view what) : path_(make_test_folder_in(under, what)) {}

private:
    std::filesystem::path path_;
};

// A folder for the sockets of a test's daemons (a bus, a keyring, a
// browser's singleton socket): under /tmp, whatever TMPDIR says.
class SocketDir : public ScratchDir {
public:
    explicit SocketDir(std::string_view what = {}) : ScratchDir(socket_folder_parent, what) {}
};

// The whole content of a file, or "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) { return read_file(path, 1u << 30).value_or(""); }

}  // namespace qm::platform::testing
