#include "shell/local_server_status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "backend/backend_group.h"
#include "bring_up/local_home.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "places/home_erase.h"
#include "places/home_layout.h"
#include "places/state_files.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "reach/tailnet_reach.h"
#include "reach/tailscale_status.h"
#include "records/json_writer.h"
#include "shell/backup_list.h"
#include "shell/shell_state.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

// USERNAME as text; none when unset or not valid UTF-8.
nlohmann::json system_name() {
    const char* value = std::getenv("USERNAME");
    if (!value) return nullptr;
    std::string text(value);
    if (!platform::is_valid_utf8(text)) return nullptr;
    return text;
}

template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

// The word the pages use for a piece of work.
std::string_view work_word(bring_up::HomeWork work) {
    switch (work) {
        case bring_up::HomeWork::backup: return "backup";
        case bring_up::HomeWork::restore: return "restore";
        case bring_up::HomeWork::export_home: return "export";
        case bring_up::HomeWork::import_home: return "import";
        case bring_up::HomeWork::erase: return "erase";
        case bring_up::HomeWork::setup: return "setup";
        case bring_up::HomeWork::settle: return "settle";
    }
    return "other";
}

// One flock of the locks table: "N: FLOCK ADVISORY WRITE pid maj:min:inode
// start end"; a waiter's line has "->" after N and is no hold.
struct FlockLine {
    long pid = 0;
    std::string_view device;  // "maj:min"
    std::string_view inode;
};

std::optional<FlockLine> flock_line(std::string_view line) {
    std::array<std::string_view, 6> words;
    for (std::string_view& word : words) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return std::nullopt;
        line.remove_prefix(start);
        word = line.substr(0, line.find_first_of(" \t"));
        line.remove_prefix(word.size());
    }
    if (words[1] != "FLOCK") return std::nullopt;
    FlockLine held;
    const auto [end, error] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), held.pid);
    if (error != std::errc{} || end != words[4].data() + words[4].size()) return std::nullopt;
    const std::size_t cut = words[5].rfind(':');
    if (cut == std::string_view::npos) return std::nullopt;
    held.device = words[5].substr(0, cut);
    held.inode = words[5].substr(cut + 1);
    return held;
}

// What the table says of the file: held by another process under the file's
// own device number, or only under another device number with the file's
// inode (a file system whose files report a device of their own, such as a
// btrfs subvolume, is listed under the one of the whole file system).
struct TableSays {
    bool held_by_another = false;
    bool own_hold = false;          // this program holds it, under any device number
    bool another_elsewhere = false;  // another holds an inode of that number on some other device
};

void read_line(std::string_view line, std::string_view device, std::string_view inode, TableSays& says) {
    const auto held = flock_line(line);
    if (!held || held->inode != inode) return;
    const bool own = held->pid == ::getpid();
    if (held->device == device) {
        (own ? says.own_hold : says.held_by_another) = true;
    } else if (own) {
        says.own_hold = true;
    } else {
        says.another_elsewhere = true;
    }
}

// Asks the file itself: a lock that cannot be had at once is another's.
// Taken on a fresh descriptor, shared, and let go at once.
bool file_lock_taken(const fs::path& lock_file) {
    const auto opened = platform::open_regular_file(lock_file, O_RDONLY, platform::Links::refuse);
    if (!opened) return false;
    const int fd = opened->fd.get();
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    (void)::flock(fd, LOCK_UN);
    return false;
}

}  // namespace

bool lock_held_elsewhere(const fs::path& lock_file, const fs::path& locks_table) {
    struct stat file {};
    if (::lstat(lock_file.c_str(), &file) != 0) return false;
    char device[32];
    std::snprintf(device, sizeof device, "%02x:%02x", ::major(file.st_dev), ::minor(file.st_dev));
    const std::string inode = std::to_string(static_cast<unsigned long long>(file.st_ino));
    TableSays says;
    // The table can be as long as the locks others hold: it is read a piece at
    // a time, and only up to the first line that answers.
    const platform::UniqueFd table(::open(locks_table.c_str(), O_RDONLY | O_CLOEXEC));
    if (!table) return false;
    std::vector<char> buffer(64 * 1024);
    std::string line;
    bool too_long = false;  // the rest of this line is skipped
    for (;;) {
        const auto got = platform::read_some(table.get(), buffer);
        if (!got || *got == 0) break;
        std::string_view piece(buffer.data(), *got);
        while (!piece.empty()) {
            const std::size_t end = piece.find('\n');
            const std::string_view part = piece.substr(0, end);
            if (!too_long && line.size() + part.size() <= locks_line_cap) {
                line.append(part);
            } else {
                too_long = true;
                line.clear();
            }
            if (end == std::string_view::npos) break;
            if (!too_long) read_line(line, device, inode, says);
            if (says.held_by_another) return true;
            line.clear();
            too_long = false;
            piece.remove_prefix(end + 1);
        }
    }
    // A last line without its line feed counts too.
    if (!too_long) read_line(line, device, inode, says);
    if (says.held_by_another) return true;
    // The device numbers cannot be matched: the file answers, unless the hold
    // is this program's own (a fresh descriptor would be refused by it too).
    return says.another_elsewhere && !says.own_hold && S_ISREG(file.st_mode) && file_lock_taken(lock_file);
}

std::uint64_t unix_millis(const framework::App& app) { return app.clock().unix_ms(); }

namespace {

bool copy_failed(const framework::App& app) {
    const auto* shell = app.try_state<ShellState>();
    return shell && shell->copy_failed;
}

// `take`: the status answers a window's question, which shows the one-off items.
LocalServerStatus build_status(const framework::App& app, bool take) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return nlohmann::json::object();
    const records::LocalState saved = places::load_local_state(dirs->state, dirs->data);
    const places::HomePhase phase = bring_up::home_phase(app);
    const bool shared = saved.public_url.has_value();

    LocalServerStatus status = nlohmann::json::object();
    status["bundled"] = bring_up::runtime_installed(app);
    status["installed"] = saved.installed ? "app" : "none";
    status["run"] = saved.run;
    status["owner"] = saved.installed;
    status["phase"] = std::string(places::phase_word(phase));
    status["url"] = phase == places::HomePhase::running ? optional_value(saved.url) : nullptr;
    status["publicUrl"] = optional_value(saved.public_url);
    status["reach"] = shared;
    status["usage"] = false;
    status["version"] = app.config().package.version_text;
    status["dir"] = dirs->data.string();
    status["systemName"] = system_name();
    status["serving"] = false;
    status["claim"] = nullptr;
    status["backTo"] = nullptr;
    status["held"] = saved.held;
    status["heldUntil"] = optional_value(saved.held_until);
    // The Tailscale client is asked only for a shared home.
    status["tailnetDown"] =
        shared && reach::tailnet_down(saved.public_url, app.state<reach::TailnetReach>().access());
    status["backups"] = {
        {"nightly", saved.nightly},
        {"copyTo", optional_value(saved.copy_to)},
        {"files", backups_to_json(list_backups(dirs->data))},
        // Only a failed copy is known here: a failed backup answers its own call.
        {"problem", copy_failed(app) ? nlohmann::json("copy") : nlohmann::json(nullptr)},
    };
    status["awake"] = false;
    // While an erase is recorded, the next erase finishes it into its folder.
    if (const auto recorded = places::unfinished_erase(places::HomeLayout{dirs->data})) {
        status["eraseTo"] = recorded->string();
    } else if (saved.installed) {
        const std::uint64_t seconds = app.clock().unix_seconds();
        status["eraseTo"] = (dirs->data / ("erased-" + std::to_string(seconds))).string();
    } else {
        status["eraseTo"] = nullptr;
    }
    status["erased"] = optional_value(saved.erased);
    // Only while it runs, so that a window opened meanwhile knows it.
    if (const auto work = bring_up::work_in_progress(app)) status["work"] = std::string(work_word(*work));
    // Only a home that cannot start says so: another program runs it from this folder.
    if (const places::HomeLayout layout{dirs->data};
        phase == places::HomePhase::failing &&
        (lock_held_elsewhere(layout.lock_file()) || backend::recorded_owner_lives(layout)))
        status["heldElsewhere"] = true;
    // Only while failing: why, as a word the windows say in the user's
    // language, and the files or folders that sentence names.
    if (const auto failure = bring_up::home_failure(app); failure && phase == places::HomePhase::failing) {
        status["failure"] = std::string(places::failure_word(failure->why));
        nlohmann::json at = nlohmann::json::array();
        for (const auto& path : failure->at) at.push_back(path.string());
        status["failureAt"] = std::move(at);
    }
    // Once, for the windows to say in the user's language: a restore a killed
    // run left cut got the home it set aside back.
    if (const auto put_back = bring_up::put_back_notice(app, take))
        status["putBack"] = nlohmann::json{{"at", *put_back}};
    return status;
}

}  // namespace

LocalServerStatus build_local_server_status(const framework::App& app) { return build_status(app, false); }

LocalServerStatus answer_local_server_status(const framework::App& app) { return build_status(app, true); }

void emit_local_server_status(const framework::App& app) {
    const LocalServerStatus status = build_local_server_status(app);
    (void)app.emit(status_event, records::to_json_text(status));
}

void emit_local_server_step(const framework::App& app, std::string_view step, std::string_view state,
                            const std::optional<nlohmann::json>& reason) {
    nlohmann::json payload = {{"step", std::string(step)}, {"state", std::string(state)}};
    if (reason) payload["reason"] = *reason;
    (void)app.emit(step_event, records::to_json_text(payload));
}

}  // namespace qm::shell
