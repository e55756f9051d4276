#include "places/tool_search.h"

#include <cstdlib>
#include <system_error>

namespace qm::places {

std::vector<fs::path> tool_search_dirs(std::optional<std::string_view> path_variable,
                                       const std::optional<fs::path>& home) {
    std::vector<fs::path> dirs;
    if (path_variable) {
        std::string_view rest = *path_variable;
        for (;;) {
            const auto colon = rest.find(':');
            const fs::path entry(rest.substr(0, colon));
            if (entry.is_absolute()) dirs.push_back(entry);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) dirs.emplace_back(fixed);
    if (home) {
        for (const char* sub : {".local/bin", ".claude/local", ".opencode/bin", ".npm-global/bin"})
            dirs.push_back(*home / sub);
    }
    return dirs;
}

std::optional<fs::path> tool_search_path(std::string_view tool, std::optional<std::string_view> path_variable,
                                         const std::optional<fs::path>& home) {
    for (const auto& dir : tool_search_dirs(path_variable, home)) {
        fs::path candidate = dir / tool;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> tool_search_path(std::string_view tool, const std::optional<fs::path>& home) {
    const char* path = std::getenv("PATH");
    return tool_search_path(tool, path ? std::optional<std::string_view>(path) : std::nullopt, home);
}

}  // namespace qm::places
