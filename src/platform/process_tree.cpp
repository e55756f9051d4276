/*
 * Finds a process's children through /proc in one of two ways: from the kernel's own per-thread
 * lists, one parent at a time, or by reading every process's stat and grouping the ids by parent.
 * Processes::children() uses the first unless a full scan was asked for, and turns to the second
 * for good once those lists cannot be had. Answers are cached in children_, so a fresh picture
 * needs a new object.
 */
#include "platform/process_tree.h"

#include <dirent.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/process_lookup.h"
#include "platform/text.h"

namespace qm::platform {

namespace {

// The children of each of the process's threads; none when the system does
// not tell them (the look then reads every process).
std::optional<std::vector<pid_t>> children_of(pid_t parent) {
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    // A process that is already gone simply has no children; any other failure calls for the full
    // scan.
    if (!dir) return errno == ENOENT ? std::optional<std::vector<pid_t>>(std::vector<pid_t>{}) : std::nullopt;
    std::vector<pid_t> children;
    bool told = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const auto text = read_file(tasks + "/" + entry->d_name + "/children", 1 << 20);
        if (!text) {
            // A thread that has just ended has no file any more; a system
            // that does not tell children has none for any thread.
            const std::string task = tasks + "/" + entry->d_name;
            if (std::filesystem::exists(task) && !std::filesystem::exists(task + "/children")) told = false;
            continue;
        }
        std::string_view rest(*text);
        while (!rest.empty()) {
            // "12 15 " gives 12, then 15, and the trailing space leaves nothing more to parse.
            const auto end = rest.find(' ');
            pid_t child = 0;
            if (parse_whole_number(rest.substr(0, end), child)) children.push_back(child);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
    }
    ::closedir(dir);
    if (!told) return std::nullopt;
    return children;
}

}  // namespace

std::mutex& looking() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

Processes::Processes(Reading reading, SteadyClock::time_point deadline) : deadline_(deadline) {
    if (reading == Reading::every_process) scan_all();
}

const std::vector<pid_t>& Processes::children(pid_t parent) {
    // Each parent is listed once. A fallback to scan_all() clears the map, so a reference returned
    // earlier must not be used after asking for another parent.
    if (read_.insert(parent).second && !scanned_) {
        if (auto listed = children_of(parent))
            children_[parent] = std::move(*listed);
        else
            scan_all();
    }
    return children_[parent];
}

void Processes::scan_all() {
    scanned_ = true;
    // Ids already listed for single parents would otherwise be added a second time.
    children_.clear();
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (const dirent* entry = ::readdir(proc)) {
        if (SteadyClock::now() >= deadline_) {
            read_in_part_ = true;
            break;
        }
        pid_t pid = 0;
        if (!parse_whole_number(std::string_view(entry->d_name), pid) || pid < 2) continue;
        if (const auto stat = read_process_stat(pid)) children_[stat->parent].push_back(pid);
    }
    ::closedir(proc);
}

}  // namespace qm::platform
