// A quit while a backup's tar still runs: the exit ends the tar with its
// group and waits for the backup to remove its cut archive, so no backup is
// left that looks made.

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "home_fixture.h"
#include "platform/process_state.h"
#include "shell/backups.h"
#include "shell/shell_texts.h"

namespace qm::main {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Home;

TEST(QuitDuringBackup, TheExitEndsTheTarAndLeavesNoArchive) {
    // Put back only once the program has gone: its threads read the
    // environment, which no thread may read while another changes it.
    testing::ScopedEnv env;
    Home home;
    home.install_runtime();
    home.make_local_home();
    const fs::path tar_pids = home.root() / "tar.pids";
    env.set("PATH", (fs::path(QM_SOURCE_DIR) / "stand-ins" / "tar").string() + ":" + std::getenv("PATH"));
    env.set("QM_TAR_STANDIN_HANG", tar_pids.string());
    home.start();
    ASSERT_TRUE(home.until([&] {
        const auto phases = home.phases();
        return std::find(phases.begin(), phases.end(), "running") != phases.end();
    }));

    // Off the main thread, as a command's long work runs.
    auto backup = std::async(std::launch::async, [&] { return shell::backup_local_server(*home.app); });
    // Should a check below fail while the backup still waits, its tar is
    // ended, so that the backup, and with it the test, can end.
    struct EndTheTarIfStillWaiting {
        std::future<std::expected<std::string, std::string>>& backup;
        const fs::path& pids;
        ~EndTheTarIfStillWaiting() {
            if (!backup.valid() || backup.wait_for(0s) == std::future_status::ready) return;
            std::ifstream in(pids);
            for (pid_t p = 0; in >> p;)
                if (p > 0) ::kill(p, SIGKILL);
        }
    } end_the_tar{backup, tar_pids};
    const fs::path backups = home.data_dir() / "backups";
    // The stand-in names itself once it has begun the archive; only a whole
    // line counts, as the file may be read while it is being written.
    pid_t tar = 0;
    ASSERT_TRUE(home.until([&] {
        std::ifstream in(tar_pids);
        std::string line;
        if (!std::getline(in, line) || in.eof()) return false;
        tar = std::atoi(line.c_str());
        return true;
    })) << "the tar never ran";
    ASSERT_GT(tar, 0);
    ASSERT_FALSE(fs::is_empty(backups)) << "no archive was begun";

    home.app->exit(0);
    home.driver.pump();
    if (backup.wait_for(10s) != std::future_status::ready) {
        ::kill(tar, SIGKILL);  // lets the backup end, so the test can
        ADD_FAILURE() << "the backup still waited for its tar after the exit";
    }
    EXPECT_EQ(backup.get(), std::unexpected(std::string(shell::backup_failed)));
    EXPECT_TRUE(platform::testing::ended_or_zombie(tar)) << "the tar outlived the exit";
    EXPECT_TRUE(fs::is_empty(backups)) << "a cut archive was left among the backups";
}

}  // namespace
}  // namespace qm::main
