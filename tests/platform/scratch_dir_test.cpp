// The test programs' own folders: a program that was killed leaves its
// folders behind, and the next one removes them, never those of a program
// that still runs nor anything else in the temporary folder.

#include "platform/scratch_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::platform::testing {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(ScratchDir, FoldersOfEndedTestProgramsAreRemovedAndNoOthers) {
    const std::string ended = std::to_string(ended_process());
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"qm-test-" + ended + "-a1B2c3", true},
        {"qm-test-" + ended + "-main-a1B2c3", true},
        {"qm-test-" + ended + "-backup-gtk", true},
        {"qm-test-" + own + "-main-a1B2c3", false},   // this program runs
        {"qm-test-1-main-a1B2c3", false},             // so does the first process
        {"qm-test-" + ended, false},                  // no name of ours
        {"qm-test-tool-7f3a", false},
        {"qm-main-" + ended + "-a1B2c3", false},
        {"qm-e2e-" + ended, false},
        {"qm-test--main-a1B2c3", false},
    };
    ScratchDir temp;
    for (const auto& c : cases) fs::create_directories(temp / c.name / "app");

    remove_folders_of_ended_tests(temp.path());

    for (const auto& c : cases) EXPECT_EQ(!fs::exists(temp / c.name), c.removed) << c.name;
}

TEST(ScratchDir, IsNamedForItsProgramAndGoneAfterwards) {
    fs::path made;
    {
        const ScratchDir dir("what");
        made = dir.path();
        EXPECT_EQ(test_folder_owner(made.filename().string()), ::getpid()) << made;
        EXPECT_TRUE(made.filename().string().starts_with("qm-test-" + std::to_string(::getpid()) + "-what-")) << made;
        EXPECT_TRUE(fs::is_directory(made));
    }
    EXPECT_FALSE(fs::exists(made));
}

// A socket's path holds at most 107 bytes: socket folders are short under any
// TMPDIR, and made by the program like its other folders.
TEST(SocketDir, IsUnderTmpWhateverTmpdirSays) {
    const ScratchDir temp;
    const fs::path long_temp = temp / std::string(200, 'x');
    fs::create_directories(long_temp);
    const char* const old = ::getenv("TMPDIR");
    const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
    const std::optional<std::string> cases[] = {std::nullopt, "/tmp", temp.path().string(), long_temp.string()};
    for (const auto& tmpdir : cases) {
        if (tmpdir)
            ::setenv("TMPDIR", tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::path made;
        {
            const SocketDir sockets("bus");
            made = sockets.path();
        }
        EXPECT_EQ(made.parent_path(), fs::path("/tmp")) << tmpdir.value_or("(unset)");
        EXPECT_TRUE(made.filename().string().starts_with("qm-test-" + std::to_string(::getpid()) + "-bus-")) << made;
        EXPECT_FALSE(fs::exists(made)) << made;
    }
    if (kept)
        ::setenv("TMPDIR", kept->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qm::platform::testing
