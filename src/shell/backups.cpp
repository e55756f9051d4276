#include "shell/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/backend_group.h"
#include "backend/earlier_run.h"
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

// tar writes the archive to its standard output, which is the new file;
// `sources` say what goes in (see archive_sources).
std::expected<void, std::string> run_tar(work::ChildWork::Run& run, const fs::path& data_dir,
                                         const std::vector<std::string>& sources, int out) {
    const auto tar = framework::find_on_path("tar");
    if (!tar) return std::unexpected(std::string(backup_failed));
    platform::Command command(*tar);
    command.args({"-czf", "-"});
    command.args(sources);
    command.stdin_to(platform::Stdio::null());
    command.stdout_to(platform::Stdio::descriptor(out));
    command.stderr_to(platform::Stdio::inherit());
    // In the data folder from the start, where a later run finds a tar this one left.
    command.current_dir(data_dir);
    command.new_session();
    auto started = backend::spawn_work(run, places::HomeLayout{data_dir}, command, backend::WorkKind::archive);
    if (!started) return std::unexpected(std::string(backup_failed));
    auto status = started->child.wait();
    if (status && status->success()) return {};
    // A disk that filled up (or went read-only) meanwhile says so itself:
    // asked while the child's record still takes its room, as the block its
    // removal frees would take the trial write.
    const places::HomeLayout layout{data_dir};
    if (auto refused = bring_up::data_disk_refusal(layout, layout.backups()))
        return std::unexpected(std::move(refused->text));
    return std::unexpected(std::string(backup_failed));
}

// tar's arguments for what an archive holds: the home, then the files beside
// it, all from the data folder. A home that is a link (moved to a larger disk
// and linked back) is archived as the folder it leads to, under the name
// "home": its entries are renamed on the way in, hard links' targets with them,
// while the targets of links inside it stay as they were. A link that leads to
// no folder is refused, as the archive would hold no home. A home that is
// missing is left to tar, which fails on it.
std::expected<std::vector<std::string>, std::string> archive_sources(const fs::path& data_dir) {
    std::vector<std::string> files;
    for (const std::string_view name : places::HomeLayout::backed_up_files)
        if (is_regular_file_followed(data_dir / name)) files.emplace_back(name);
    const fs::path home = places::HomeLayout{data_dir}.home();
    std::vector<std::string> sources;
    struct stat own {};
    if (::lstat(home.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        std::error_code ec;
        const fs::path folder = fs::canonical(home, ec);
        if (ec || !fs::is_directory(folder, ec)) return std::unexpected(std::string(backup_home_link_broken));
        sources = {"--transform", R"(s,^\.\(/\|$\),home\1,S)", "-C", folder.string(), "."};
        // tar refuses a change of folder with nothing after it.
        if (!files.empty()) sources.insert(sources.end(), {"-C", data_dir.string()});
    } else {
        sources = {"-C", data_dir.string(), "home"};
    }
    sources.insert(sources.end(), files.begin(), files.end());
    return sources;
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
// The temporary carries this profile's mark, so that another profile copying
// to the same folder never takes it for a copy of its own cut short.
std::expected<void, std::string> copy_archive(const places::HomeLayout& layout, const fs::path& archive,
                                              const fs::path& folder) {
    auto source = platform::open_regular_file(archive, O_RDONLY, platform::Links::refuse);
    if (!source) return std::unexpected(source.error().text());
    auto suffix = platform::random_hex(4);
    if (!suffix) return std::unexpected(suffix.error());
    const std::string name = archive.filename().string();
    const fs::path temporary = folder / (backend::partial_copy_prefix(layout) +
                                         name.substr(places::HomeLayout::archive_name_prefix.size()) + "." + *suffix);
    auto file = platform::create_private_file(temporary);
    if (!file) return std::unexpected(file.error());
    auto written = copy_bytes(source->fd.get(), file->get());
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

// `copy_failed`: set when the copy to `copy_to` fails, cleared when it is made.
std::expected<std::string, std::string> make_backup(work::ChildWork::Run& run, const fs::path& data_dir,
                                                    const std::optional<std::string>& copy_to, platform::Clock& clock,
                                                    std::atomic<bool>& copy_failed) {
    auto sources = archive_sources(data_dir);
    if (!sources) return std::unexpected(sources.error());
    const places::HomeLayout layout{data_dir};
    const fs::path folder = layout.backups();
    if (auto made = platform::create_private_dir(folder); !made) return std::unexpected(made.error());
    const std::uint64_t seconds = clock.unix_seconds();
    const fs::path archive = folder / (std::string(archive_name_prefix) + std::to_string(seconds) + ".tar.gz");

    // Written under a name of its own and given its name once whole, so that an
    // archive cut short (the program killed) never looks made.
    if (platform::exists_no_follow(archive)) return std::unexpected(std::string(backup_name_taken));
    const fs::path partial = folder / (std::string(places::HomeLayout::partial_backup_prefix) + archive.filename().string());
    (void)::unlink(partial.c_str());
    auto file = platform::create_private_file(partial);
    if (!file) return std::unexpected(std::string(backup_failed));
    auto made = run_tar(run, data_dir, *sources, file->get());
    (void)file->close();
    // Linked, not renamed: an archive given the name meanwhile is never replaced.
    if (made && ::link(partial.c_str(), archive.c_str()) != 0)
        made = std::unexpected(std::string(errno == EEXIST ? backup_name_taken : backup_failed));
    // A link the disk refused says so too, asked while the archive still takes its room.
    if (!made && made.error() == backup_failed) {
        if (auto refused = bring_up::data_disk_refusal(layout, folder)) made = std::unexpected(std::move(refused->text));
    }
    (void)::unlink(partial.c_str());
    if (!made) return std::unexpected(made.error());
    if (copy_to) {
        // Copies earlier backups left cut (the program killed, the drive
        // pulled) go first, this profile's only; errors are ignored, the copy
        // goes on regardless.
        backend::remove_partial_copies(*copy_to, layout);
        // The backup itself stands either way; the windows say the copy is missing.
        copy_failed = !copy_archive(layout, archive, *copy_to).has_value();
    }
    prune_backups(data_dir, archive);
    return archive.string();
}

// The folders a restore may take an archive from, each by its canonical path
// as it is now (one that cannot be resolved is left out): the backups folder,
// then the copy folder.
std::vector<fs::path> restore_folders(const fs::path& data_dir, const std::optional<std::string>& copy_to) {
    std::vector<fs::path> folders{places::HomeLayout{data_dir}.backups()};
    if (copy_to) folders.emplace_back(*copy_to);
    std::vector<fs::path> resolved;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        fs::path canonical = fs::canonical(folder, ec);
        if (!ec) resolved.push_back(std::move(canonical));
    }
    return resolved;
}

// An archive the restore may take: an archive's name, inside one of the
// folders of restore_folders.
std::expected<void, std::string> check_archive_place(const fs::path& archive, const std::vector<fs::path>& folders) {
    if (!is_backup_archive_name(archive.filename().native())) return std::unexpected(std::string(backup_not_here));
    if (std::none_of(folders.begin(), folders.end(), [&](const fs::path& folder) { return is_inside_folder(folder, archive); }))
        return std::unexpected(std::string(backup_not_here));
    return {};
}

// The archive as opened and checked: the open file, the path the system
// has for it, and how the runtime is to be given it.
struct OpenedArchive {
    platform::UniqueFd file;
    fs::path real;
    std::uint64_t size = 0;
    Handing handing = Handing::copy;
};

// A link shares the file with whoever can write it, and is made only on its
// own disk: it serves for a file on the data folder's disk that nobody else
// can change (the user's own, with no group or other write bit). Any other
// file is copied, so that what the runtime reads is what was checked.
Handing handing_for(const struct stat& file, const fs::path& data_dir) {
    struct stat folder {};
    if (::stat(data_dir.c_str(), &folder) != 0 || file.st_dev != folder.st_dev) return Handing::copy;
    if (file.st_uid != ::geteuid() || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Handing::copy;
    return Handing::link;
}

// A private folder of a fresh name in the data folder, marked as this
// profile's: made here, so nothing put there beforehand is taken for it.
std::expected<fs::path, int> make_handing_folder(const places::HomeLayout& layout) {
    const std::string prefix = backend::handing_folder_prefix(layout);
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto suffix = platform::random_hex(backend::handing_folder_digits / 2);
        if (!suffix) return std::unexpected(EIO);
        fs::path folder = layout.data / (prefix + *suffix);
        if (::mkdir(folder.c_str(), 0700) == 0) {
            // The umask may have taken bits away; 0700 is what is meant.
            if (::chmod(folder.c_str(), 0700) != 0) {
                const int error = errno;
                (void)::rmdir(folder.c_str());
                return std::unexpected(error);
            }
            return folder;
        }
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// Where an archive is handed over: its name in a folder of
// make_handing_folder, which the answer owns; none when no folder can be made.
std::optional<HandedArchive> handing_place(const fs::path& real, const fs::path& data_dir) {
    auto folder = make_handing_folder(places::HomeLayout{data_dir});
    if (!folder) return std::nullopt;
    fs::path file = *folder / real.filename();
    return HandedArchive::made(std::move(*folder), std::move(file));
}

// Links the very file there, whatever its name leads to since, and no byte copied.
bool link_handed(int archive, const HandedArchive& handed) {
    const std::string opened = "/proc/self/fd/" + std::to_string(archive);
    return ::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, handed.path().c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Opens the archive once, as it is now: never through a link put in its
// place, never waiting on a FIFO; then checks what was opened, by the file
// itself and the path the system has for it.
std::expected<OpenedArchive, std::string> open_checked_archive(const fs::path& archive,
                                                               const std::vector<fs::path>& folders,
                                                               const fs::path& data_dir) {
    auto opened = platform::open_regular_file(archive, O_RDONLY, platform::Links::refuse);
    // A link there now leads wherever it likes: not an archive of this folder.
    if (!opened)
        return std::unexpected(std::string(opened.error().kind == platform::RegularFileError::Kind::link ? backup_not_here
                                                                                                        : no_such_backup));
    std::error_code ec;
    fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(opened->fd.get()), ec);
    if (ec) return std::unexpected(std::string(no_such_backup));
    if (auto placed = check_archive_place(real, folders); !placed) return std::unexpected(placed.error());
    const struct stat& info = opened->info;
    Handing handing = handing_for(info, data_dir);
    // The disk may refuse the link all the same (the folder mounted a second
    // time elsewhere, say): tried now, while the home runs, so that the space
    // a copy needs is checked before it stops. The trial goes at once.
    if (handing == Handing::link) {
        const auto trial = handing_place(real, data_dir);
        if (!trial || !link_handed(opened->fd.get(), *trial)) handing = Handing::copy;
    }
    return OpenedArchive{std::move(opened->fd), std::move(real), static_cast<std::uint64_t>(info.st_size), handing};
}

// What a restore of an archive of `size` bytes needs free on the data
// folder's disk, where it is unpacked: the archive in whole pages (the disk
// hands out no less), twice when it is handed over as a copy, which is made
// there first, and a margin for what the unpack writes besides (its folders,
// the runtime's own files).
std::uint64_t room_needed(std::uint64_t size, Handing handing) {
    constexpr std::uint64_t page = 4096;
    constexpr std::uint64_t margin = std::uint64_t{1} << 20;
    const std::uint64_t copies = handing == Handing::copy ? 2 : 1;
    const std::uint64_t pages = size / page + (size % page != 0 ? 1 : 0);
    if (pages > (std::numeric_limits<std::uint64_t>::max() - margin) / page / copies)
        return std::numeric_limits<std::uint64_t>::max();
    return copies * pages * page + margin;
}

// Why the data folder's disk cannot take the restore of an archive of `size`
// bytes (room_needed), or none when it can. Free space that cannot be told
// refuses nothing.
std::optional<std::string> no_room_for(std::uint64_t size, Handing handing, const fs::path& data_dir,
                                       const FreeSpace& free_space) {
    const auto free = free_space(data_dir);
    if (!free) return std::nullopt;
    const std::uint64_t need = room_needed(size, handing);
    if (need <= *free) return std::nullopt;
    return backup_no_room_text(need, *free);
}

// Why a file is no backup this disk can restore: a hole before its end (tar
// writes every byte; the runtime would read zeros for as long as the hole is,
// with the home stopped), or too little room to restore it (no_room_for).
// None when it may be one. A file system without holes reports none, so
// nothing whole is refused.
std::optional<std::string> why_no_backup(const OpenedArchive& opened, const fs::path& data_dir,
                                         const FreeSpace& free_space) {
    const off_t hole = ::lseek(opened.file.get(), 0, SEEK_HOLE);
    if (hole >= 0 && static_cast<std::uint64_t>(hole) < opened.size) return std::string(backup_cannot_be_one);
    return no_room_for(opened.size, opened.handing, data_dir, free_space);
}

std::expected<void, std::string> copy_from_start(int from, const fs::path& to) {
    auto file = platform::create_private_file(to);
    if (!file) return std::unexpected(file.error());
    if (::lseek(from, 0, SEEK_SET) != 0) return std::unexpected(platform::last_os_error_text());
    auto written = copy_bytes(from, file->get());
    if (written && ::fsync(file->get()) != 0) written = std::unexpected(platform::last_os_error_text());
    if (written) {
        if (auto closed = file->close(); !closed) written = std::unexpected(closed.error());
    }
    return written;
}

}  // namespace

std::optional<std::uint64_t> disk_free_space(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

HandedArchive::HandedArchive(HandedArchive&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

HandedArchive::~HandedArchive() {
    if (!folder_.empty()) backend::remove_handing_folder(folder_);
}

std::expected<HandedArchive, std::string> hand_over_archive(int archive, const fs::path& real,
                                                            const fs::path& data_dir, Handing handing,
                                                            const FreeSpace& free_space) {
    auto handed = handing_place(real, data_dir);
    if (!handed) return std::unexpected(std::string(backup_not_handed));
    if (handing == Handing::link && link_handed(archive, *handed)) return std::move(*handed);
    // Copied as asked, or where the disk took no link after all (a folder
    // mounted a second time elsewhere, say): either way only with room for it.
    struct stat info {};
    if (::fstat(archive, &info) != 0) return std::unexpected(std::string(backup_not_handed));
    if (auto refused = no_room_for(static_cast<std::uint64_t>(info.st_size), Handing::copy, data_dir, free_space))
        return std::unexpected(std::move(*refused));
    if (!copy_from_start(archive, handed->path())) return std::unexpected(std::string(backup_not_handed));
    return std::move(*handed);
}

namespace {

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
                                                 in_use ? std::optional(bring_up::HomePhase::stopped) : std::nullopt,
                                                 places::HomeLayout{dirs->data}.backups());
    if (!stopped) return std::unexpected(std::move(stopped.error().text));
    // Lasts until a cut archive is removed: the exit waits for that.
    auto run = bring_up::begin_child_run(app);
    if (!run) return std::unexpected(std::string(backup_failed));
    return make_backup(*run, dirs->data, saved.copy_to, app.clock(), app.state<ShellState>().copy_failed);
}

std::expected<void, std::string> set_local_backups(const framework::App& app, bool nightly,
                                                   const std::optional<std::string>& copy_to) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    if (copy_to) {
        // The system would read the name only up to a NUL: a folder other than the one named.
        if (copy_to->contains('\0')) return std::unexpected(std::string(copy_folder_needed));
        std::error_code ec;
        const fs::path folder(*copy_to);
        if (!folder.is_absolute() || !fs::is_directory(folder, ec)) return std::unexpected(std::string(copy_folder_needed));
    }
    bool moved = false;
    auto saved = places::update_local_state(dirs->state, dirs->data, [&](records::LocalState& state) {
        moved = state.copy_to != copy_to;
        state.nightly = nightly;
        state.copy_to = copy_to;
        return places::Save::yes;
    });
    if (!saved) return std::unexpected(saved.error());
    // A failed copy was the old folder's: the new one has none yet.
    if (moved) app.state<ShellState>().copy_failed = false;
    emit_status_only(app);
    return {};
}

std::expected<RestoreOutcome, std::string> confirm_local_server_restore(const framework::App& app,
                                                                        const std::string& file,
                                                                        const HomeRestore& restore,
                                                                        const FreeSpace& free_space) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    // A name with a NUL is no file's: the system would read it only up to there.
    if (file.empty() || file.contains('\0')) return std::unexpected(std::string(no_such_backup));
    const records::LocalState saved = places::load_local_state(dirs->state, dirs->data);
    std::error_code ec;
    const fs::path archive = fs::canonical(fs::path(file), ec);
    if (ec) return std::unexpected(std::string(no_such_backup));
    // Resolved once: a folder swapped for a link during the question does not
    // move what is allowed.
    const std::vector<fs::path> allowed = restore_folders(dirs->data, saved.copy_to);
    if (auto placed = check_archive_place(archive, allowed); !placed) return std::unexpected(placed.error());
    // A folder, FIFO or device is no archive: refused before the home stops,
    // where the runtime would fail on it or wait on it.
    if (!fs::is_regular_file(archive, ec)) return std::unexpected(std::string(no_such_backup));
    // Refused before the question: nothing of it would run after the work.
    if (auto busy = bring_up::work_in_progress_text(app)) return std::unexpected(std::move(*busy));
    // Nor where the restore could not write: it unpacks in the data folder.
    if (auto refused = bring_up::data_disk_refusal(places::HomeLayout{dirs->data}, dirs->data))
        return std::unexpected(std::move(refused->text));
    // Nor is the user asked about a file that cannot be a backup (asked
    // again once answered, as the file may change meanwhile).
    // How it will be handed over is known here, and with it the space it needs.
    if (auto first = open_checked_archive(archive, allowed, dirs->data)) {
        if (auto refused = why_no_backup(*first, dirs->data, free_space)) return std::unexpected(std::move(*refused));
    }

    if (!show_message_dialog(app, std::string(restore_title), std::string(restore_question),
                             std::string(restore_button)))
        return RestoreOutcome::declined;

    // The file may have been swapped while the question was open: what the
    // runtime reads is the file checked now, before the home stops.
    auto opened = open_checked_archive(archive, allowed, dirs->data);
    if (!opened) return std::unexpected(std::move(opened).error());
    if (auto refused = why_no_backup(*opened, dirs->data, free_space)) return std::unexpected(std::move(*refused));
    // The archive is handed over and unpacked in the data folder.
    auto stopped = bring_up::claim_home_for_work(app, bring_up::HomeWork::restore, bring_up::HomePhase::stopped, dirs->data);
    if (!stopped) return std::unexpected(std::move(stopped.error().text));
    // The runtime (and whatever it starts) opens the archive by a name no
    // one else can change; it goes once the restore has ended, however.
    // Made while the data folder is held for the work, so that no launch's
    // sweep of what killed runs left (this program's or another's) takes it.
    auto handed = hand_over_archive(opened->file.get(), opened->real, dirs->data, opened->handing, free_space);
    if (!handed) return std::unexpected(std::move(handed).error());
    auto restored = restore(app, dirs->data, handed->path());
    if (!restored) return std::unexpected(std::move(restored).error());
    stopped->start_afterwards();
    return RestoreOutcome::restored;
}

}  // namespace qm::shell
