/*
 * Tests where the platform code looks for the user's folders. Most cases pass a lookup built from
 * a map in place of the real environment, so the results do not depend on who runs the tests. The
 * exceptions are the fallback to the password database, whose expected value is read from the same
 * database, and the resource folder, which follows from where the test program lies. Only the
 * downloads cases need a real file, written to a scratch folder that the lookup names as the
 * configuration folder.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/scratch_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// The map moves into the returned function, which therefore stays valid after the argument is
// gone. An absent name gives nullopt and a variable set to nothing gives an empty string, so cases
// can tell the two apart.
EnvLookup lookup(Env env) {
    return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
}

// getpwuid returns null when the user has no entry, and a string must not be built from null. The
// copy matters too, as a later call may overwrite the entry.
std::string passwd_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_dir : "";
}

TEST(KnownFolders, BaseFoldersComeFromXdgVariablesOrHome) {
    using Folder = std::expected<fs::path, std::string> (*)(const EnvLookup&);
    // The folder functions share one signature, so a plain function pointer lets one table cover
    // them all.
    struct Case {
        const char* name;
        Folder folder;
        Env env;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {"config from variable", config_dir, {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x/conf"}}, "/x/conf"},
        {"config below home", config_dir, {{"HOME", "/h"}}, "/h/.config"},
        {"config: empty variable ignored", config_dir, {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}}, "/h/.config"},
        {"config: relative variable ignored", config_dir, {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}}, "/h/.config"},
        {"data from variable", data_dir, {{"HOME", "/h"}, {"XDG_DATA_HOME", "/x/data"}}, "/x/data"},
        {"data below home", data_dir, {{"HOME", "/h"}}, "/h/.local/share"},
        {"local data is data", local_data_dir, {{"HOME", "/h"}, {"XDG_DATA_HOME", "/x/data"}}, "/x/data"},
        {"app config", app_config_dir, {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}}, "/c/com.pelda.quillmar/desktop-home"},
        {"app data", app_data_dir, {{"HOME", "/h"}}, "/h/.local/share/com.pelda.quillmar/desktop-home"},
        {"app local data", app_local_data_dir, {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}},
         "/d/com.pelda.quillmar/desktop-home"},
        {"no HOME: the password database", config_dir, {}, fs::path(passwd_home()) / ".config"},
        {"relative HOME ignored", data_dir, {{"HOME", "rel"}}, fs::path(passwd_home()) / ".local/share"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = c.folder(lookup(c.env));
        ASSERT_TRUE(folder.has_value()) << folder.error();
        EXPECT_EQ(*folder, c.expected);
    }
}

// The variable comes before the entry in user-dirs.dirs, and that before Downloads below home. A
// leading $HOME in the entry is replaced: with HOME at /h, "$HOME/Dl" becomes /h/Dl.
TEST(KnownFolders, DownloadsFromVariableUserDirsOrHome) {
    testing::ScratchDir dir;
    const auto config = dir / "config";
    fs::create_directories(config);
    const Env base{{"HOME", "/h"}, {"XDG_CONFIG_HOME", config.string()}};
    struct Case {
        const char* name;
        std::optional<std::string> user_dirs;
        Env extra;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {"no configuration", std::nullopt, {}, "/h/Downloads"},
        {"below home in user-dirs", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n",
         {}, "/h/Dl"},
        {"absolute in user-dirs", "XDG_DOWNLOAD_DIR=\"/data/downloads\"\n", {}, "/data/downloads"},
        {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", {}, "/h"},
        {"relative entry ignored", "XDG_DOWNLOAD_DIR=\"Dl\"\n", {}, "/h/Downloads"},
        {"variable wins", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", {{"XDG_DOWNLOAD_DIR", "/var/dl"}}, "/var/dl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one configuration folder, so the previous case's file has to go first;
        // removing an absent file is no error.
        fs::remove(config / "user-dirs.dirs");
        if (c.user_dirs) std::ofstream(config / "user-dirs.dirs") << *c.user_dirs;
        Env env = base;
        // insert keeps keys that are already present, so an extra can add a variable but not
        // replace HOME or XDG_CONFIG_HOME from the base.
        env.insert(c.extra.begin(), c.extra.end());
        auto folder = downloads_dir(lookup(env));
        ASSERT_TRUE(folder.has_value()) << folder.error();
        EXPECT_EQ(*folder, c.expected);
    }
}

TEST(KnownFolders, TempAndResourceFolders) {
    EXPECT_EQ(temp_dir(lookup({{"TMPDIR", "/var/tmp/x"}})), "/var/tmp/x");
    EXPECT_EQ(temp_dir(lookup({{"TMPDIR", ""}})), "/tmp");
    EXPECT_EQ(temp_dir(lookup({})), "/tmp");
    auto resources = resource_dir();
    // canonical resolves symbolic links, so the comparison also holds for a build tree reached
    // through one; it throws if the folder does not exist.
    ASSERT_TRUE(resources.has_value());
    // This test program is built into the build tree's bin folder.
    EXPECT_EQ(*resources, fs::canonical(fs::path(QM_BINARY_DIR) / "bin"));
}

}  // namespace
}  // namespace qm::platform
