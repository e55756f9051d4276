#include "backend/backend_group.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backend/backend_texts.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace qm::backend {

namespace {

// A record is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t group_record_cap = 64 * 1024;

struct RecordedGroup {
    pid_t leader = 0;
    std::uint64_t start = 0;  // clock ticks after boot, as /proc/<pid>/stat gives them
    std::string boot;
    std::vector<std::string> argv;
};

// Files of /proc report no size, so they are read to their end. A process
// that ends while its file is read makes the read fail (ESRCH): that is no
// text, never an exception.
std::expected<std::string, std::string> read_proc_text(const fs::path& file) {
    return platform::read_file(file, group_record_cap);
}

fs::path proc_entry(pid_t pid, std::string_view name) { return fs::path("/proc") / std::to_string(pid) / name; }

std::optional<std::string> current_boot() {
    auto text = read_proc_text("/proc/sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    return std::string(platform::trim_white_space(*text));
}

struct ProcessFacts {
    pid_t group = 0;
    std::uint64_t start = 0;
};

// The process group and start time of /proc/<pid>/stat. The fields after
// the command name (which may hold anything, parentheses too) are counted
// from its last ')': the group is the 5th field, the start time the 22nd.
std::optional<ProcessFacts> process_facts(pid_t pid) {
    auto stat = read_proc_text(proc_entry(pid, "stat"));
    if (!stat) return std::nullopt;
    const auto name_end = stat->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(name_end + 1));
    std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (after_name.size() < 20) return std::nullopt;
    ProcessFacts facts;
    const std::string& group = after_name[2];
    const std::string& start = after_name[19];
    if (std::from_chars(group.data(), group.data() + group.size(), facts.group).ec != std::errc() ||
        std::from_chars(start.data(), start.data() + start.size(), facts.start).ec != std::errc())
        return std::nullopt;
    return facts;
}

std::vector<std::string> process_argv(pid_t pid) {
    std::vector<std::string> argv;
    auto text = read_proc_text(proc_entry(pid, "cmdline"));
    if (!text) return argv;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        argv.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return argv;
}

std::optional<RecordedGroup> read_group_record(const fs::path& file) {
    auto bytes = platform::read_file(file, group_record_cap);
    if (!bytes) return std::nullopt;
    const auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto leader = json.find("pid");
    const auto start = json.find("start");
    const auto boot = json.find("boot");
    const auto argv = json.find("argv");
    if (leader == json.end() || !leader->is_number_unsigned() || start == json.end() || !start->is_number_unsigned() ||
        boot == json.end() || !boot->is_string() || argv == json.end() || !argv->is_array() || argv->empty())
        return std::nullopt;
    RecordedGroup group;
    const auto leader_id = leader->get<std::uint64_t>();
    if (leader_id < 2 || leader_id > 0x3fffffff) return std::nullopt;
    group.leader = static_cast<pid_t>(leader_id);
    group.start = start->get<std::uint64_t>();
    group.boot = boot->get<std::string>();
    for (const auto& arg : *argv) {
        if (!arg.is_string()) return std::nullopt;
        group.argv.push_back(arg.get<std::string>());
    }
    return group;
}

// Whether the leader is still the process that was recorded: same start,
// still leading its group, and started with the recorded arguments. A
// script's interpreter comes before them in its command line.
bool still_the_recorded_backend(const RecordedGroup& group) {
    const auto facts = process_facts(group.leader);
    if (!facts || facts->start != group.start || facts->group != group.leader) return false;
    const auto argv = process_argv(group.leader);
    return argv.size() >= group.argv.size() && std::equal(group.argv.begin(), group.argv.end(),
                                                          argv.end() - static_cast<std::ptrdiff_t>(group.argv.size()));
}

// Whether the process behind `pidfd` ended within `limit`.
bool ended_within(int pidfd, std::chrono::milliseconds limit) {
    pollfd watch{.fd = pidfd, .events = POLLIN, .revents = 0};
    for (;;) {
        const int ready = ::poll(&watch, 1, static_cast<int>(limit.count()));
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

}  // namespace

BackendGroupRecord::~BackendGroupRecord() {
    // A later start may have recorded its own child here since.
    if (auto recorded = read_group_record(file_); recorded && recorded->leader == leader_) ::unlink(file_.c_str());
}

std::shared_ptr<BackendGroupRecord> record_backend_group(const fs::path& file, pid_t leader,
                                                         const std::vector<std::string>& argv) {
    const auto facts = process_facts(leader);
    const auto boot = current_boot();
    if (!facts || !boot) return nullptr;
    const nlohmann::json record = {
        {"pid", static_cast<std::uint64_t>(leader)}, {"start", facts->start}, {"boot", *boot}, {"argv", argv}};
    if (!platform::write_file_atomically(file, record.dump())) return nullptr;
    return std::make_shared<BackendGroupRecord>(file, leader);
}

std::expected<void, std::string> end_earlier_backend(const fs::path& file, const fs::path& program,
                                                     EarlierBackendLimits limits) {
    if (!platform::exists_no_follow(file)) return {};
    const auto group = read_group_record(file);
    auto forget = [&file] { ::unlink(file.c_str()); };
    // Only a backend of the runtime this start would run, from this boot.
    if (!group || group->argv.front() != program.string() || current_boot() != group->boot) {
        forget();
        return {};
    }
    // Opened before the checks, so the process checked is the one watched:
    // its id cannot be given to another while it has not ended.
    const platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, group->leader, 0)));
    if (!pidfd || ended_within(pidfd.get(), std::chrono::milliseconds(0)) || !still_the_recorded_backend(*group)) {
        forget();
        return {};
    }
    // The whole group: whatever the backend started goes with it.
    (void)::kill(-group->leader, SIGTERM);
    if (!ended_within(pidfd.get(), limits.term)) {
        (void)::kill(-group->leader, SIGKILL);
        if (!ended_within(pidfd.get(), limits.kill)) return std::unexpected(std::string(earlier_backend_survives));
    }
    // What it left in its group that ignored SIGTERM. While any of it runs,
    // the group's id is not given out again.
    (void)::kill(-group->leader, SIGKILL);
    forget();
    return {};
}

}  // namespace qm::backend
