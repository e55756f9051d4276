#include "backend/backend_group.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend_texts.h"
#include "platform/files.h"
#include "platform/held_process.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace qm::backend {

namespace {

using Clock = std::chrono::steady_clock;

// A record is a few dozen bytes, and so is most of /proc; anything far
// larger is not what it should be.
constexpr std::size_t small_file_cap = 64 * 1024;
// How often a start that lets an earlier piece of work finish asks whether
// it is called off.
constexpr std::chrono::milliseconds finish_check_interval{100};
// How often what is left in a group is looked for again, should it have
// started more of itself while it was ended.
constexpr int member_rounds = 3;

// The program that recorded a group: its process id and start time.
struct Owner {
    pid_t pid = 0;
    std::uint64_t start = 0;
};

struct RecordedGroup {
    pid_t leader = 0;
    std::uint64_t start = 0;  // clock ticks after boot, as /proc/<pid>/stat gives them
    std::string boot;
    bool finish = false;  // a piece of work's child that is let finish
    std::optional<platform::FileIdentity> program;  // what a work child was started to run
    std::optional<RestoreStart> restore;            // a restore's: the home it found
    std::optional<Owner> owner;                     // none in a record written before owners were
};

// Files of /proc report no size, so they are read to their end. A process
// that ends while its file is read makes the read fail (ESRCH): that is no
// text, never an exception.
std::expected<std::string, std::string> read_small_file(const fs::path& file) {
    return platform::read_file(file, small_file_cap);
}

fs::path proc_entry(pid_t pid, std::string_view name) { return fs::path("/proc") / std::to_string(pid) / name; }

std::optional<std::string> current_boot() {
    auto text = read_small_file("/proc/sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    return std::string(platform::trim_white_space(*text));
}

// Whether the process runs as this user, really and effectively.
bool runs_as_this_user(pid_t pid) {
    auto status = read_small_file(proc_entry(pid, "status"));
    if (!status) return false;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream ids(line.substr(4));
        std::uint64_t real = 0, effective = 0;
        return ids >> real >> effective && real == ::getuid() && effective == ::getuid();
    }
    return false;
}

// The process's working folder as the kernel names it (links resolved).
std::optional<std::string> working_folder(pid_t pid) {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(proc_entry(pid, "cwd").c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

// The data folder and its home as a working folder in them is named.
struct Folders {
    std::string data;
    std::string home;
};

std::optional<std::string> resolved(const fs::path& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string text(real);
    ::free(real);
    return text;
}

std::optional<Folders> folders_of(const places::HomeLayout& layout) {
    const auto data = resolved(layout.data);
    if (!data) return std::nullopt;
    return Folders{*data, resolved(layout.home()).value_or(*data + "/home")};
}

// Where a recorded process must work to be ours: the backend in the home, a
// piece of work's child in the data folder or its home, and what either left
// in its group anywhere in the data folder.
enum class Place { home, data_or_home, inside_data };

bool works_in(pid_t pid, const Folders& folders, Place place) {
    const auto folder = working_folder(pid);
    if (!folder) return false;
    switch (place) {
        case Place::home: return *folder == folders.home;
        case Place::data_or_home: return *folder == folders.home || *folder == folders.data;
        case Place::inside_data: return *folder == folders.data || folder->starts_with(folders.data + "/");
    }
    return false;
}

// This program, a process of its group, or a child of it: nothing an earlier run left.
bool of_this_program(pid_t pid, const platform::ProcessStat& facts) {
    return pid == ::getpid() || facts.group == ::getpgrp() || facts.parent == ::getpid();
}

bool ours_and_orphaned(pid_t pid, const platform::ProcessStat& facts, const Folders& folders, Place place) {
    return !of_this_program(pid, facts) && runs_as_this_user(pid) && works_in(pid, folders, place);
}

// {"dev": n, "ino": n}: a file as the system tells files apart.
std::optional<platform::FileIdentity> read_identity(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto device = json.find("dev");
    const auto inode = json.find("ino");
    if (device == json.end() || !device->is_number_unsigned() || inode == json.end() || !inode->is_number_unsigned())
        return std::nullopt;
    return platform::FileIdentity{device->get<std::uint64_t>(), inode->get<std::uint64_t>()};
}

nlohmann::json identity_json(const platform::FileIdentity& identity) {
    return {{"dev", identity.device}, {"ino", identity.inode}};
}

// {"pid": n, "start": n}: the program that wrote a record.
std::optional<Owner> read_owner(const nlohmann::json& owner) {
    const auto pid = owner.is_object() ? owner.find("pid") : owner.end();
    const auto start = owner.is_object() ? owner.find("start") : owner.end();
    if (pid == owner.end() || !pid->is_number_unsigned() || start == owner.end() || !start->is_number_unsigned())
        return std::nullopt;
    const auto id = pid->get<std::uint64_t>();
    if (id < 1 || id > 0x3fffffff) return std::nullopt;
    return Owner{static_cast<pid_t>(id), start->get<std::uint64_t>()};
}

// A record's object; none when there is none or it is no JSON object.
std::optional<nlohmann::json> read_record_object(const fs::path& file) {
    auto bytes = read_small_file(file);
    if (!bytes) return std::nullopt;
    auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    return json;
}

std::optional<RecordedGroup> read_group_record(const fs::path& file) {
    const auto read = read_record_object(file);
    if (!read) return std::nullopt;
    const nlohmann::json& json = *read;
    const auto leader = json.find("pid");
    const auto start = json.find("start");
    const auto boot = json.find("boot");
    const auto finish = json.find("finish");
    if (leader == json.end() || !leader->is_number_unsigned() || start == json.end() || !start->is_number_unsigned() ||
        boot == json.end() || !boot->is_string() || (finish != json.end() && !finish->is_boolean()))
        return std::nullopt;
    RecordedGroup group;
    const auto leader_id = leader->get<std::uint64_t>();
    if (leader_id < 2 || leader_id > 0x3fffffff) return std::nullopt;
    group.leader = static_cast<pid_t>(leader_id);
    group.start = start->get<std::uint64_t>();
    group.boot = boot->get<std::string>();
    group.finish = finish != json.end() && finish->get<bool>();
    if (const auto exe = json.find("exe"); exe != json.end()) {
        group.program = read_identity(*exe);
        if (!group.program) return std::nullopt;
    }
    if (const auto owner = json.find("owner"); owner != json.end()) {
        group.owner = read_owner(*owner);
        if (!group.owner) return std::nullopt;
    }
    if (const auto restore = json.find("restore"); restore != json.end()) {
        const auto home = restore->is_object() ? restore->find("home") : restore->end();
        if (home == restore->end()) return std::nullopt;
        group.restore = RestoreStart{};
        if (!home->is_null()) {
            group.restore->home = read_identity(*home);
            if (!group.restore->home) return std::nullopt;
        }
    }
    return group;
}

// A claim record: the program whose work holds the home, in its boot.
struct RecordedClaim {
    Owner owner;
    std::string boot;
};

std::optional<RecordedClaim> read_claim_record(const fs::path& file) {
    const auto json = read_record_object(file);
    if (!json) return std::nullopt;
    const auto boot = json->find("boot");
    const auto owner = json->find("owner");
    if (boot == json->end() || !boot->is_string() || owner == json->end()) return std::nullopt;
    auto named = read_owner(*owner);
    if (!named) return std::nullopt;
    return RecordedClaim{*named, boot->get<std::string>()};
}

// Whether `owner`, recorded in `boot`, is another program that still lives:
// a process of its id and start time runs, in this boot. A process that took
// over a reused id started later; a backend a session subreaper adopted has
// lost its owner all the same.
bool lives_elsewhere(const std::optional<Owner>& owner, const std::string& boot) {
    if (!owner || owner->pid == ::getpid() || current_boot() != boot) return false;
    const auto facts = platform::read_process_stat(owner->pid);
    return facts && !facts->ended() && facts->start == owner->start;
}

bool owner_lives_elsewhere(const RecordedGroup& group) { return lives_elsewhere(group.owner, group.boot); }

// This program as a record names its owner: its process id and start time.
std::optional<Owner> this_program() {
    const auto self = platform::read_process_stat(::getpid());
    if (!self) return std::nullopt;
    return Owner{::getpid(), self->start};
}

bool is_this_program(const Owner& owner) {
    const auto self = this_program();
    return self && self->pid == owner.pid && self->start == owner.start;
}

// Forgets a claim record whose owner is gone; this program's own stays, and
// one whose owner lives elsewhere was refused before.
void forget_claim_of_gone_owner(const places::HomeLayout& layout) {
    const fs::path file = layout.claim();
    if (!platform::exists_no_follow(file)) return;
    const auto claim = read_claim_record(file);
    if (claim && current_boot() == claim->boot && (is_this_program(claim->owner) || lives_elsewhere(claim->owner, claim->boot)))
        return;
    ::unlink(file.c_str());
}

// The record of `leader`, with `extra` fields, naming this program as its
// owner; the text of what failed.
std::expected<std::shared_ptr<GroupRecord>, std::string> record_group(const fs::path& file, pid_t leader,
                                                                      nlohmann::json extra) {
    const auto facts = platform::read_process_stat(leader);
    const auto self = platform::read_process_stat(::getpid());
    const auto boot = current_boot();
    if (!facts || !self || !boot) return std::unexpected(platform::os_error_text(ESRCH));
    nlohmann::json record = {{"pid", static_cast<std::uint64_t>(leader)},
                             {"start", facts->start},
                             {"boot", *boot},
                             {"owner", {{"pid", static_cast<std::uint64_t>(::getpid())}, {"start", self->start}}}};
    record.update(extra);
    if (auto written = platform::write_file_atomically(file, record.dump()); !written)
        return std::unexpected(written.error());
    return std::make_shared<GroupRecord>(file, leader);
}

// The home as it is now, never through a link.
std::optional<platform::FileIdentity> home_now(const places::HomeLayout& layout) {
    struct stat info {};
    if (::lstat(layout.home().c_str(), &info) != 0) return std::nullopt;
    return platform::FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// A process left in a recorded group, held by a pidfd opened before it was
// checked, so that the process signalled is the one checked.
using Member = platform::HeldProcess;

// What is left in the recorded group: live processes of that group, started
// no earlier than its leader, ours and orphaned. While a group has a process
// its id is not given out again; one given out again since would have its
// own, later leader, and its processes would also have to be ours and work
// in this data folder to be taken for the recorded group's.
std::vector<Member> group_members(const RecordedGroup& group, const Folders& folders,
                                  const std::optional<platform::FileIdentity>& program) {
    std::vector<Member> members;
    DIR* proc = ::opendir("/proc");
    if (!proc) return members;
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        if (!platform::parse_whole_number(std::string_view(entry->d_name), pid) || pid < 2) continue;
        platform::HeldProcess member = platform::HeldProcess::open(pid);
        if (!member) continue;
        const auto facts = platform::read_process_stat(pid);
        if (!facts || facts->ended() || facts->group != group.leader || facts->start < group.start) continue;
        if (!ours_and_orphaned(pid, *facts, folders, Place::inside_data)) continue;
        if (program && platform::running_executable(pid) != program) continue;
        members.push_back(std::move(member));
    }
    ::closedir(proc);
    return members;
}

// Whether every member ended within `limit`.
bool all_ended_within(const std::vector<Member>& members, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    return std::ranges::all_of(members, [&](const Member& member) { return member.wait_until(deadline); });
}

void signal_members(const std::vector<Member>& members, int signal) {
    for (const Member& member : members) (void)member.send(signal);
}

// Ends what is left in the group: SIGTERM, then SIGKILL. Whether nothing is left.
// `program`: only members that run it.
bool end_members(const RecordedGroup& group, const Folders& folders, const EarlierRunLimits& limits,
                 const std::optional<platform::FileIdentity>& program, const EarlierRunWaiting& waiting) {
    for (int round = 0; round < member_rounds; ++round) {
        const auto members = group_members(group, folders, program);
        if (members.empty()) return true;
        if (waiting) waiting();
        signal_members(members, SIGTERM);
        if (all_ended_within(members, limits.term)) continue;
        signal_members(members, SIGKILL);
        if (!all_ended_within(members, limits.kill)) return false;
    }
    return group_members(group, folders, program).empty();
}

// Lets the leader finish on its own within `limit`; whether the start was called off meanwhile.
bool called_off_while_finishing(const platform::HeldProcess& leader, std::chrono::milliseconds limit,
                                const EarlierRunCancel& cancelled) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (cancelled && cancelled()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds(0)) return false;
        if (leader.wait_until(Clock::now() + std::min(left, finish_check_interval))) return false;
    }
}

// Who a record stands for: the backend (by where it works), or a piece of
// work's child (by where it works and the executable it runs).
enum class Recorded { backend, work };

std::expected<void, std::string> end_recorded_group(const fs::path& file, const Folders& folders, Recorded recorded,
                                                    const EarlierRunLimits& limits, const EarlierRunCancel& cancelled,
                                                    const EarlierRunWaiting& waiting, std::string_view survives) {
    if (!platform::exists_no_follow(file)) return {};
    const auto group = read_group_record(file);
    auto forget = [&file] { ::unlink(file.c_str()); };
    const bool work = recorded == Recorded::work;
    if (!group || current_boot() != group->boot || (work && !group->program)) {
        forget();
        return {};
    }
    // Its program runs on: nothing of it was left, and the record stays its own.
    if (owner_lives_elsewhere(*group)) return std::unexpected(std::string(folder_owned_elsewhere));
    const Place place = work ? Place::data_or_home : Place::home;
    // Opened before the checks, so the process checked is the one watched.
    const auto leader = platform::HeldProcess::open(group->leader);
    const auto facts = leader ? platform::read_process_stat(group->leader) : std::nullopt;
    if (facts && !facts->ended() && facts->start != group->start) {
        // The id was given to another process since: the recorded group had
        // no process left by then, or its id could not have been given out.
        forget();
        return {};
    }
    const bool leader_runs = facts && !facts->ended() && !leader.ended();
    if (leader_runs) {
        // This program's own child: it is running, not left behind.
        if (facts->parent == ::getpid()) return {};
        if (facts->group != group->leader || !ours_and_orphaned(group->leader, *facts, folders, place) ||
            (work && platform::running_executable(group->leader) != group->program)) {
            forget();
            return {};
        }
        if (waiting) waiting();
        if (group->finish && called_off_while_finishing(leader, limits.finish, cancelled))
            return std::unexpected(std::string(start_called_off));
        if (!leader.ended()) {
            // The whole group: whatever it started goes with it.
            (void)::kill(-group->leader, SIGTERM);
            if (!leader.wait_until(Clock::now() + limits.term)) {
                (void)::kill(-group->leader, SIGKILL);
                if (!leader.wait_until(Clock::now() + limits.kill)) return std::unexpected(std::string(survives));
            }
        }
    }
    // What the leader left in its group, whether it ended now or long ago; a
    // work child's, unless its leader was seen running its program, only what
    // runs that program too.
    const auto members_run = work && !leader_runs ? group->program : std::nullopt;
    if (!end_members(*group, folders, limits, members_run, waiting)) return std::unexpected(std::string(survives));
    forget();
    return {};
}

}  // namespace

ClaimRecord::~ClaimRecord() {
    // Another program may have claimed the home since (after this one's
    // record was taken away): its record stays.
    struct stat now {};
    if (::lstat(file_.c_str(), &now) != 0 || now.st_dev != written_.device || now.st_ino != written_.inode) return;
    if (auto recorded = read_claim_record(file_); recorded && is_this_program(recorded->owner)) ::unlink(file_.c_str());
}

namespace {
// Held while this program writes a claim record, and while the temporaries
// of one are swept.
std::mutex claim_writes;
}  // namespace

void remove_claim_write_leftovers(const places::HomeLayout& layout) {
    std::lock_guard lock(claim_writes);
    platform::remove_atomic_write_leftovers(layout.claim());
}

std::expected<std::shared_ptr<ClaimRecord>, platform::OsError> record_claim(const places::HomeLayout& layout) {
    const auto self = this_program();
    const auto boot = current_boot();
    if (!self || !boot) return std::unexpected(platform::OsError{ESRCH});
    const nlohmann::json record = {
        {"boot", *boot}, {"owner", {{"pid", static_cast<std::uint64_t>(self->pid)}, {"start", self->start}}}};
    std::lock_guard lock(claim_writes);
    if (auto written = platform::write_file_atomically_or_error(layout.claim(), record.dump()); !written)
        return std::unexpected(written.error());
    struct stat written {};
    if (::lstat(layout.claim().c_str(), &written) != 0) return std::unexpected(platform::OsError::last());
    return std::make_shared<ClaimRecord>(
        layout.claim(), platform::FileIdentity{static_cast<std::uint64_t>(written.st_dev),
                                               static_cast<std::uint64_t>(written.st_ino)});
}

GroupRecord::~GroupRecord() {
    // A later child may have been recorded here since.
    if (auto recorded = read_group_record(file_); recorded && recorded->leader == leader_) ::unlink(file_.c_str());
}

std::shared_ptr<GroupRecord> record_backend_group(const fs::path& file, pid_t leader) {
    auto record = record_group(file, leader, nlohmann::json::object());
    return record ? *record : nullptr;
}

std::expected<std::shared_ptr<GroupRecord>, std::string> record_work_group(const places::HomeLayout& layout,
                                                                           pid_t leader,
                                                                           const platform::Executable& program,
                                                                           WorkKind kind) {
    nlohmann::json extra = {{"finish", kind != WorkKind::archive}};
    extra["exe"] = identity_json(program.identity);
    extra["exe"]["path"] = program.path.string();
    if (kind == WorkKind::restore) {
        const auto home = home_now(layout);
        extra["restore"] = {{"home", home ? identity_json(*home) : nlohmann::json(nullptr)}};
    }
    return record_group(layout.work_group(), leader, std::move(extra));
}

std::expected<WorkChild, std::string> spawn_work(work::ChildWork::Run& run, const places::HomeLayout& layout,
                                                 const platform::Command& command, WorkKind kind) {
    const auto program = platform::executable_run_for(command.program());
    if (!program) return std::unexpected(program.error().text());
    std::shared_ptr<GroupRecord> record;
    auto child = run.spawn(command, [&](pid_t leader) -> std::expected<void, std::string> {
        auto recorded = record_work_group(layout, leader, *program, kind);
        if (!recorded) return std::unexpected(recorded.error());
        record = std::move(*recorded);
        return {};
    });
    if (!child) return std::unexpected(child.error());
    // A test may act once the record has gone (the home is then named by the work's claim alone).
    if (auto hold = run.record_hold()) {
        const pid_t leader = child->id();
        record = std::shared_ptr<GroupRecord>(
            record.get(), [kept = record, hold = std::move(hold), leader](GroupRecord*) mutable {
                kept.reset();
                hold(work::ChildMoment::record_gone, leader);
            });
    }
    return WorkChild{std::move(record), std::move(*child)};
}

std::optional<RestoreStart> recorded_restore(const places::HomeLayout& layout) {
    const auto group = read_group_record(layout.work_group());
    return group ? group->restore : std::nullopt;
}

bool recorded_owner_lives(const places::HomeLayout& layout) {
    if (const auto claim = read_claim_record(layout.claim()); claim && lives_elsewhere(claim->owner, claim->boot))
        return true;
    for (const fs::path& file : {layout.work_group(), layout.backend_group()})
        if (const auto group = read_group_record(file); group && owner_lives_elsewhere(*group)) return true;
    return false;
}

std::expected<void, std::string> end_earlier_groups(const places::HomeLayout& layout, EarlierRunLimits limits,
                                                    const EarlierRunCancel& cancelled, const EarlierRunWaiting& waiting) {
    const auto folders = folders_of(layout);
    if (!folders) {
        // No data folder: nothing can work in it, and no record is there.
        return {};
    }
    // Neither record is touched while either names a live program: the home is its.
    if (recorded_owner_lives(layout)) return std::unexpected(std::string(folder_owned_elsewhere));
    // A claim names no group to end: only its owner, gone by now unless it is this program.
    forget_claim_of_gone_owner(layout);
    // The work first: a backend left running meanwhile is not what it moves.
    if (auto ended = end_recorded_group(layout.work_group(), *folders, Recorded::work, limits, cancelled, waiting,
                                        earlier_work_survives);
        !ended)
        return ended;
    return end_recorded_group(layout.backend_group(), *folders, Recorded::backend, limits, cancelled, waiting,
                              earlier_backend_survives);
}

}  // namespace qm::backend
