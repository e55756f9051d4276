#pragma once
// Finding a command-line tool by its file name: in the folders of PATH, then
// in a few fixed folders where package managers put tools, then in the
// user's own tool folders.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::places {

namespace fs = std::filesystem;

// Where tools are looked for: PATH's value, the fixed folders and the home
// folder. A test leaves the fixed folders out to see only its own fixtures.
struct ToolFolders {
    std::optional<std::string> path_variable;
    std::optional<fs::path> home;
    std::vector<fs::path> fixed{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
};

// The folders searched, in order. Empty and relative PATH entries are left
// out: a tool is never looked up relative to the working folder.
std::vector<fs::path> tool_search_dirs(const ToolFolders& folders);
std::vector<fs::path> tool_search_dirs(std::optional<std::string_view> path_variable,
                                       const std::optional<fs::path>& home);

// The first candidate that is a regular file (links followed), or none.
std::optional<fs::path> tool_search_path(std::string_view tool, const ToolFolders& folders);
// Reads PATH from the environment.
std::optional<fs::path> tool_search_path(std::string_view tool, const std::optional<fs::path>& home);
std::optional<fs::path> tool_search_path(std::string_view tool, std::optional<std::string_view> path_variable,
                                         const std::optional<fs::path>& home);

// The folders with PATH read from the environment.
ToolFolders tool_folders_from_environment(const std::optional<fs::path>& home);

}  // namespace qm::places
