#include "framework/opener.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "platform/process.h"
#include "platform/subreaper.h"

namespace qm::framework {

namespace fs = std::filesystem;

std::optional<fs::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty() || !fs::path(dir).is_absolute()) continue;
        fs::path candidate = fs::path(dir) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::expected<void, std::string> open_with_xdg(const std::string& target) {
    // An argument that starts with "-" would be read as an option.
    if (target.empty() || target.front() == '-') return std::unexpected("nothing to open: " + target);
    auto program = find_on_path("xdg-open");
    if (!program) return std::unexpected("xdg-open is not installed");
    qm::platform::Command command(*program);
    // A group of its own, which the exit leaves alone as it lets the opener
    // run on, and the mark of what is let run on: the program it opens the
    // target with may outlive us, in a session of its own too.
    command.new_session().arg(target).stdin_to(qm::platform::Stdio::null()).stdout_to(qm::platform::Stdio::null());
    qm::platform::let_run_on(command);
    auto child = qm::platform::spawn(command);
    if (!child) return std::unexpected(child.error());
    child->detach();
    return {};
}

std::expected<void, std::string> reveal_with_xdg(const fs::path& item) {
    if (!item.is_absolute()) return std::unexpected("not an absolute path: " + item.string());
    const fs::path folder = item.has_parent_path() && item != item.root_path() ? item.parent_path() : item;
    return open_with_xdg(folder.string());
}

}  // namespace qm::framework
