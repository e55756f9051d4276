/*
 * Finds a command line tool by looking for a regular file of its name in an ordered list of
 * folders: those of the PATH variable, then the fixed ones, then some below the home. The
 * overloads differ only in where the folders come from; they all end in the two that take a
 * ToolFolders.
 */
#include "places/tool_search.h"

#include <cstdlib>
#include <system_error>

namespace qm::places {

namespace {

ToolFolders folders_of(std::optional<std::string_view> path_variable, const std::optional<fs::path>& home) {
    ToolFolders folders;
    // Copied, because the view may point into the environment, which a later setenv can change.
    if (path_variable) folders.path_variable = std::string(*path_variable);
    folders.home = home;
    return folders;
}

}  // namespace

std::vector<fs::path> tool_search_dirs(const ToolFolders& folders) {
    std::vector<fs::path> dirs;
    if (folders.path_variable) {
        std::string_view rest = *folders.path_variable;
        for (;;) {
            const auto colon = rest.find(':');
            const fs::path entry(rest.substr(0, colon));
            // Empty and relative entries are skipped, as they would depend on the current folder:
            // "/usr/bin::bin:/opt/bin" gives /usr/bin and /opt/bin. The last entry has no colon
            // after it, so it is handled before the loop ends.
            if (entry.is_absolute()) dirs.push_back(entry);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    dirs.insert(dirs.end(), folders.fixed.begin(), folders.fixed.end());
    if (folders.home) {
        for (const char* sub : {".local/bin", ".claude/local", ".opencode/bin", ".npm-global/bin"})
            dirs.push_back(*folders.home / sub);
    }
    return dirs;
}

std::vector<fs::path> tool_search_dirs(std::optional<std::string_view> path_variable,
                                       const std::optional<fs::path>& home) {
    return tool_search_dirs(folders_of(path_variable, home));
}

std::optional<fs::path> tool_search_path(std::string_view tool, const ToolFolders& folders) {
    for (const auto& dir : tool_search_dirs(folders)) {
        fs::path candidate = dir / tool;
        std::error_code ec;
        // The first match wins, so the folder order is the precedence. A folder that is missing or
        // cannot be searched counts as no match instead of throwing. Links are followed; the
        // execute permission is not looked at.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> tool_search_path(std::string_view tool, std::optional<std::string_view> path_variable,
                                         const std::optional<fs::path>& home) {
    return tool_search_path(tool, folders_of(path_variable, home));
}

ToolFolders tool_folders_from_environment(const std::optional<fs::path>& home) {
    const char* path = std::getenv("PATH");
    // getenv answers null when PATH is unset, and a string_view must not be built from null.
    return folders_of(path ? std::optional<std::string_view>(path) : std::nullopt, home);
}

std::optional<fs::path> tool_search_path(std::string_view tool, const std::optional<fs::path>& home) {
    return tool_search_path(tool, tool_folders_from_environment(home));
}

}  // namespace qm::places
