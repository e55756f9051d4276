// Finding a command-line tool by name.

#include <gtest/gtest.h>

#include "places/temp_dir.h"
#include "places/tool_search.h"

namespace qm::places {
namespace {

using qm::testing::TempDir;
using qm::testing::write_file;

// Splitting the sample at its colons gives six entries: /a/bin, an empty one, relative, ./here, /b
// and a last empty one. The two absolute ones are kept in their order, ahead of the fixed folders
// and then those under the home.
TEST(ToolSearch, SearchOrderSkipsEmptyAndRelativePathEntries) {
    const std::vector<fs::path> expected{"/a/bin", "/b", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                         "/u/.local/bin", "/u/.claude/local", "/u/.opencode/bin", "/u/.npm-global/bin"};
    EXPECT_EQ(tool_search_dirs("/a/bin::relative:./here:/b:", fs::path("/u")), expected);
    const std::vector<fs::path> without_home{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
    EXPECT_EQ(tool_search_dirs(std::nullopt, std::nullopt), without_home);
}

TEST(ToolSearch, FirstRegularFileWins) {
    TempDir dir;
    // The fixed system folders are searched even without a home, so the name must be one no
    // machine is likely to have there, or the nullopt check below could fail.
    const std::string tool = "qm-test-tool-7f3a";
    write_file(dir / "one" / tool, "#!/bin/sh\n");
    write_file(dir / "two" / tool, "#!/bin/sh\n");
    std::filesystem::create_directories(dir / "folder" / tool);  // a folder of that name is no tool
    const std::string path = (dir / "folder").string() + ":" + (dir / "one").string() + ":" + (dir / "two").string();
    EXPECT_EQ(tool_search_path(tool, path, std::nullopt), dir / "one" / tool);
    EXPECT_EQ(tool_search_path(tool, (dir / "folder").string(), std::nullopt), std::nullopt);

    // Links are followed.
    std::filesystem::create_directories(dir / "links");
    std::filesystem::create_symlink(dir / "two" / tool, dir / "links" / tool);
    // The answer is the link's own path, not the target it resolves to.
    EXPECT_EQ(tool_search_path(tool, (dir / "links").string(), std::nullopt), dir / "links" / tool);
}

TEST(ToolSearch, UserToolFoldersOnlyWithAHome) {
    TempDir home;
    const std::string tool = "qm-test-tool-9c1e";
    // An empty file without an execute bit is enough: the search asks for a regular file, not for
    // one that can run.
    write_file(home / ".npm-global" / "bin" / tool, "");
    EXPECT_EQ(tool_search_path(tool, std::nullopt, home.path()), home / ".npm-global" / "bin" / tool);
    EXPECT_EQ(tool_search_path(tool, std::nullopt, std::nullopt), std::nullopt);
}

TEST(ToolSearch, ToolInTheWorkingFolderIsNotFoundThroughAnEmptyEntry) {
    TempDir dir;
    const std::string tool = "qm-test-tool-2b8d";
    write_file(dir / tool, "");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const auto found = tool_search_path(tool, std::string(":."), std::nullopt);
    // The working folder belongs to the whole process, so it is put back before the check and
    // before the temporary folder goes.
    std::filesystem::current_path(previous);
    EXPECT_EQ(found, std::nullopt);
}

}  // namespace
}  // namespace qm::places
