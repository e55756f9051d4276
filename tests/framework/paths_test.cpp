/*
 * Checks which folders Paths names for configuration, data, downloads and resources under a given
 * environment. The fixture saves four variables, moves HOME into a temporary folder named after
 * the process id and unsets the XDG ones, so each test starts from the defaults. The first test
 * changes variables and asks the same Paths object again, so the answers have to follow the
 * environment at each call rather than at construction. TearDown restores the variables and
 * removes the folder.
 */
#include "framework/paths.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace qm::framework {
namespace {

namespace fs = std::filesystem;

// Points HOME and the XDG variables at a temporary folder for one test.
class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qm-paths-" + std::to_string(::getpid()));
        // An ofstream makes no missing folder, so cfg has to exist before a test writes
        // user-dirs.dirs into it.
        fs::create_directories(root_ / "cfg");
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOWNLOAD_DIR"}) {
            const char* v = std::getenv(name);
            // An unset variable is kept as nullopt, apart from one set to nothing, so that
            // TearDown unsets it again.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("HOME", (root_ / "home").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_DOWNLOAD_DIR");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        fs::remove_all(root_);
    }
    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PathsTest, FollowTheXdgFoldersWithTheAppFolder) {
    const Paths paths(testing::test_config(), std::nullopt);
    EXPECT_EQ(paths.app_config_dir().value(), root_ / "home/.config/com.pelda.quillmar/desktop-home");
    EXPECT_EQ(paths.app_data_dir().value(), root_ / "home/.local/share/com.pelda.quillmar/desktop-home");
    EXPECT_EQ(paths.app_local_data_dir().value(), paths.app_data_dir().value());
    EXPECT_EQ(paths.download_dir().value(), root_ / "home/Downloads");

    setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    EXPECT_EQ(paths.app_config_dir().value(), root_ / "cfg/com.pelda.quillmar/desktop-home");
    EXPECT_EQ(paths.app_data_dir().value(), root_ / "data/com.pelda.quillmar/desktop-home");

    // A relative value counts as unset: the answer falls back to .local/share under HOME, not to
    // the data folder set before.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(paths.app_data_dir().value(), root_ / "home/.local/share/com.pelda.quillmar/desktop-home");

    // The file is found through XDG_CONFIG_HOME, still set to cfg here; its comment line is
    // skipped and $HOME becomes root_/home.
    std::ofstream(root_ / "cfg/user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
    EXPECT_EQ(paths.download_dir().value(), root_ / "home/Téléchargements");
}

TEST_F(PathsTest, WithoutAnAppFolderTheIdentifierNamesIt) {
    AppConfig config = testing::test_config();
    config.app_folder.clear();
    EXPECT_EQ(Paths(config, std::nullopt).app_config_dir().value(), root_ / "home/.config/com.pelda.quillmar.dev");
}

TEST_F(PathsTest, ResourceFolderIsTheExecutablesUnlessReplaced) {
    EXPECT_EQ(Paths(testing::test_config(), std::nullopt).resource_dir().value(),
              fs::read_symlink("/proc/self/exe").parent_path());
    EXPECT_EQ(Paths(testing::test_config(), fs::path("/opt/q")).resource_dir().value(), fs::path("/opt/q"));
}

}  // namespace
}  // namespace qm::framework
