#include "shell/local_server_status.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>

#include "bring_up/local_home.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "places/home_layout.h"
#include "places/state_files.h"
#include "platform/files.h"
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

// Whether a process other than this one holds the flock of `lock_file`. Read
// from /proc/locks rather than by trying the lock, so that asking never takes
// the lock from under a start of this program or of the one that runs there.
bool lock_held_elsewhere(const fs::path& lock_file) {
    struct stat file {};
    if (::lstat(lock_file.c_str(), &file) != 0) return false;
    const auto locks = platform::read_file("/proc/locks", 4 << 20);
    if (!locks) return false;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", ::major(file.st_dev), ::minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    std::istringstream lines(*locks);
    for (std::string line; std::getline(lines, line);) {
        // "N: FLOCK ADVISORY WRITE pid maj:min:inode start end"; a waiter's line has "->" after N.
        std::istringstream words(line);
        std::string number, type, mode, access, where;
        long pid = 0;
        if (!(words >> number >> type >> mode >> access >> pid >> where)) continue;
        if (type == "FLOCK" && where == id && pid != ::getpid()) return true;
    }
    return false;
}

}  // namespace

std::uint64_t unix_millis(const framework::App& app) { return app.clock().unix_ms(); }

LocalServerStatus build_local_server_status(const framework::App& app) {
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
        {"problem", nullptr},
    };
    status["awake"] = false;
    if (saved.installed) {
        const std::uint64_t seconds = app.clock().unix_seconds();
        status["eraseTo"] = (dirs->data / ("erased-" + std::to_string(seconds))).string();
    } else {
        status["eraseTo"] = nullptr;
    }
    status["erased"] = optional_value(saved.erased);
    // Only a home that cannot start says so: another program runs it from this folder.
    if (phase == places::HomePhase::failing && lock_held_elsewhere(places::HomeLayout{dirs->data}.lock_file()))
        status["heldElsewhere"] = true;
    return status;
}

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
