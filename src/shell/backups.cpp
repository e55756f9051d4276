#include "shell/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "backend/backend_group.h"
#include "bring_up/home_children.h"
#include "bring_up/local_home.h"
#include "framework/opener.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/random.h"
#include "records/json_writer.h"
#include "shell/backup_list.h"
#include "shell/home_move.h"
#include "shell/local_server_status.h"
#include "shell/shell_state.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

bool is_regular_file_followed(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// tar writes the archive to its standard output, which is the new file.
std::expected<void, std::string> run_tar(work::ChildWork::Run& run, const fs::path& data_dir,
                                         const std::vector<std::string>& members, int out) {
    const auto tar = framework::find_on_path("tar");
    if (!tar) return std::unexpected(std::string(backup_failed));
    platform::Command command(*tar);
    command.args({"-czf", "-", "-C", data_dir.string()});
    command.args(members);
    command.stdin_to(platform::Stdio::null());
    command.stdout_to(platform::Stdio::descriptor(out));
    command.stderr_to(platform::Stdio::inherit());
    // In the data folder from the start, where a later run finds a tar this one left.
    command.current_dir(data_dir);
    command.new_process_group();
    auto started = backend::spawn_work(run, places::HomeLayout{data_dir}, command, backend::WorkKind::archive);
    if (!started) return std::unexpected(std::string(backup_failed));
    auto status = started->child.wait();
    if (!status || !status->success()) return std::unexpected(std::string(backup_failed));
    return {};
}

std::expected<void, std::string> copy_bytes(int from, int to) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(platform::last_os_error_text());
        if (got == 0) return {};
        if (auto written = platform::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            !written)
            return written;
    }
}

// Copies the archive into the folder through a private temporary sibling,
// renamed over whatever had the name (a link there is replaced, never followed).
std::expected<void, std::string> copy_archive(const fs::path& archive, const fs::path& folder) {
    platform::UniqueFd source(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return std::unexpected(platform::last_os_error_text());
    auto suffix = platform::random_hex(8);
    if (!suffix) return std::unexpected(suffix.error());
    const fs::path temporary = folder / ("." + archive.filename().string() + "." + *suffix + ".tmp");
    auto file = platform::create_private_file(temporary);
    if (!file) return std::unexpected(file.error());
    auto written = copy_bytes(source.get(), file->get());
    if (written && ::fsync(file->get()) != 0) written = std::unexpected(platform::last_os_error_text());
    if (written) {
        if (auto closed = file->close(); !closed) written = std::unexpected(closed.error());
    }
    if (written && ::rename(temporary.c_str(), (folder / archive.filename()).c_str()) != 0)
        written = std::unexpected(platform::last_os_error_text());
    if (!written) ::unlink(temporary.c_str());
    return written;
}

// Deletes what a backup leaves over, each entry by its path: a file, and a
// link as a link (its target stays). A folder, FIFO or device with an
// archive's name is no archive of ours and stays. Errors are ignored, as the
// rest of the backup has already worked.
void prune_backups(const fs::path& data_dir, const fs::path& made) {
    for (const BackupEntry& entry : backups_to_prune(list_archive_named(data_dir), made)) {
        struct stat own {};
        if (::lstat(entry.path.c_str(), &own) == 0 && (S_ISREG(own.st_mode) || S_ISLNK(own.st_mode)))
            (void)::unlink(entry.path.c_str());
    }
}

std::expected<std::string, std::string> make_backup(work::ChildWork::Run& run, const fs::path& data_dir,
                                                    const std::optional<std::string>& copy_to, platform::Clock& clock) {
    const places::HomeLayout layout{data_dir};
    const fs::path folder = layout.backups();
    if (auto made = platform::create_private_dir(folder); !made) return std::unexpected(made.error());
    const std::uint64_t seconds = clock.unix_seconds();
    const fs::path archive = folder / ("quillmar-" + std::to_string(seconds) + ".tar.gz");

    std::vector<std::string> members{"home"};
    for (const std::string_view name : places::HomeLayout::backed_up_files)
        if (is_regular_file_followed(data_dir / name)) members.emplace_back(name);

    // Written under a name of its own and given its name once whole, so that an
    // archive cut short (the program killed) never looks made.
    if (platform::exists_no_follow(archive)) return std::unexpected(std::string(backup_name_taken));
    const fs::path partial = folder / (std::string(places::HomeLayout::partial_backup_prefix) + archive.filename().string());
    (void)::unlink(partial.c_str());
    auto file = platform::create_private_file(partial);
    if (!file) return std::unexpected(std::string(backup_failed));
    auto made = run_tar(run, data_dir, members, file->get());
    (void)file->close();
    // Linked, not renamed: an archive given the name meanwhile is never replaced.
    if (made && ::link(partial.c_str(), archive.c_str()) != 0)
        made = std::unexpected(std::string(errno == EEXIST ? backup_name_taken : backup_failed));
    (void)::unlink(partial.c_str());
    if (!made) return std::unexpected(made.error());
    if (copy_to) (void)copy_archive(archive, *copy_to);
    prune_backups(data_dir, archive);
    return archive.string();
}

void emit_status_only(const framework::App& app) {
    (void)app.emit(status_event, records::to_json_text(build_local_server_status(app)));
}

}  // namespace

std::expected<std::string, std::string> backup_local_server(const framework::App& app) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    const records::LocalState saved = places::load_local_state(dirs->state, dirs->data);
    // Never an archive of a home in use: a start in flight ends too. A home
    // that was not running keeps its phase.
    const bool in_use = bring_up::in_use(bring_up::home_phase(app));
    auto stopped = bring_up::claim_home_for_work(app, bring_up::HomeWork::backup,
                                                 in_use ? std::optional(bring_up::HomePhase::stopped) : std::nullopt);
    if (!stopped) return std::unexpected(std::move(stopped.error().text));
    // Lasts until a cut archive is removed: the exit waits for that.
    auto run = bring_up::begin_child_run(app);
    if (!run) return std::unexpected(std::string(backup_failed));
    return make_backup(*run, dirs->data, saved.copy_to, app.clock());
}

std::expected<void, std::string> set_local_backups(const framework::App& app, bool nightly,
                                                   const std::optional<std::string>& copy_to) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    if (copy_to) {
        std::error_code ec;
        const fs::path folder(*copy_to);
        if (!folder.is_absolute() || !fs::is_directory(folder, ec)) return std::unexpected(std::string(copy_folder_needed));
    }
    auto saved = places::update_local_state(dirs->state, dirs->data, [&](records::LocalState& state) {
        state.nightly = nightly;
        state.copy_to = copy_to;
        return places::Save::yes;
    });
    if (!saved) return std::unexpected(saved.error());
    emit_status_only(app);
    return {};
}

std::expected<RestoreOutcome, std::string> confirm_local_server_restore(const framework::App& app,
                                                                        const std::string& file,
                                                                        const HomeRestore& restore) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    const records::LocalState saved = places::load_local_state(dirs->state, dirs->data);
    std::error_code ec;
    const fs::path archive = file.empty() ? fs::path() : fs::canonical(fs::path(file), ec);
    if (file.empty() || ec) return std::unexpected(std::string(no_such_backup));
    if (!is_backup_archive_name(archive.filename().native())) return std::unexpected(std::string(backup_not_here));

    std::vector<fs::path> allowed{places::HomeLayout{dirs->data}.backups()};
    if (saved.copy_to) allowed.emplace_back(*saved.copy_to);
    const bool accepted = std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& folder) {
        std::error_code resolve;
        const fs::path canonical = fs::canonical(folder, resolve);
        return !resolve && is_inside_folder(canonical, archive);
    });
    if (!accepted) return std::unexpected(std::string(backup_not_here));
    // A folder, FIFO or device is no archive: refused before the home stops,
    // where the runtime would fail on it or wait on it.
    if (!fs::is_regular_file(archive, ec)) return std::unexpected(std::string(no_such_backup));
    // Refused before the question: nothing of it would run after the work.
    if (auto busy = bring_up::work_in_progress_text(app)) return std::unexpected(std::move(*busy));

    if (!show_message_dialog(app, std::string(restore_title), std::string(restore_question),
                             std::string(restore_button)))
        return RestoreOutcome::declined;

    auto stopped = bring_up::claim_home_for_work(app, bring_up::HomeWork::restore);
    if (!stopped) return std::unexpected(std::move(stopped.error().text));
    auto restored = restore(app, dirs->data, archive);
    if (!restored) return std::unexpected(std::move(restored).error());
    stopped->start_afterwards();
    return RestoreOutcome::restored;
}

}  // namespace qm::shell
