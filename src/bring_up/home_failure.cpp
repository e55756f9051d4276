/*
 * Turns a cause of failure into the note the home keeps, and leaves the home failing with it. A
 * refused folder lock is first sorted into a cause and a sentence, its paths still empty.
 * Reporting then completes the note by its cause, sets the phase, writes the log and tells the
 * listeners, in that order. LocalHome decides whether the report still applies.
 */
#include "bring_up/home_failure.h"

#include <sys/statvfs.h>

#include <string>

#include "bring_up/backend_events.h"
#include "bring_up/bring_up_texts.h"
#include "bring_up/home_owner_private.h"
#include "places/state_lock.h"

namespace qm::bring_up {

std::optional<HomeFailureNote> home_failure(const framework::App& app) { return local_home(app).failure(); }

FolderLockRefusal folder_lock_refusal(const platform::FileLock::Error& error, const places::HomeLayout& layout) {
    const std::string file = layout.lock_file().string();
    // A full or read-only disk wins over the lock's own cause; any other error code comes back as
    // folder_lock and lands in the default branch.
    switch (const auto why = failure_for_write_error(error.code, places::HomeFailure::folder_lock)) {
        case places::HomeFailure::disk: return {{.why = why}, folder_lock_disk_full_text(file)};
        case places::HomeFailure::read_only: return {{.why = why}, folder_lock_read_only_text(file)};
        default: return {{.why = why}, folder_lock_unusable_text(file)};
    }
}

namespace {

// Whether the disk of `folder` has less than 1 MiB or no inode left for us.
// A file system that keeps no count of inodes (it reports none at all) has
// them to spare.
bool disk_nearly_full(const std::filesystem::path& folder) {
    struct statvfs disk {};
    // A disk that cannot be queried counts as not full, so the cause given stands.
    if (::statvfs(folder.c_str(), &disk) != 0) return false;
    constexpr std::uint64_t least = std::uint64_t{1} << 20;
    // Widened before multiplying, so the product is 64-bit. With 4096-byte units, 255 free ones
    // are 1,044,480 bytes and count as nearly full; 256 are exactly 1 MiB and do not.
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    return free_bytes < least || (disk.f_files > 0 && disk.f_favail == 0);
}

}  // namespace

HomeFailureNote failure_as_told(const framework::App& app, HomeFailureNote note) {
    using places::HomeFailure;
    const auto data = app.path().app_data_dir();
    const auto config = app.path().app_config_dir();
    const auto named = [](const auto& folder, auto file) -> std::vector<std::filesystem::path> {
        if (!folder) return {};
        return {file(*folder)};
    };
    const auto in_data = [&](auto file) { return named(data, file); };
    // The folder whose disk it is; one that could not be made is named by
    // where it goes, then itself.
    const auto disk_of = [](const auto& folder) -> std::vector<std::filesystem::path> {
        if (!folder) return {};
        auto there = places::folder_on_disk(*folder);
        if (there == *folder) return {std::move(there)};
        return {std::move(there), *folder};
    };
    // Has to come before the switch, which then names the data folder for the changed cause. Other
    // causes stay as they are even on a full disk.
    if ((note.why == HomeFailure::launch || note.why == HomeFailure::ended) && data && disk_nearly_full(*data))
        note.why = HomeFailure::disk;
    switch (note.why) {
        case HomeFailure::disk:
        case HomeFailure::read_only: note.at = disk_of(data); break;
        case HomeFailure::config_full:
        case HomeFailure::config_read_only: note.at = disk_of(config); break;
        case HomeFailure::log:
            note.at = in_data([](const auto& folder) { return places::HomeLayout{folder}.log(); });
            break;
        case HomeFailure::owner_key:
            note.at = in_data([](const auto& folder) { return places::HomeLayout{folder}.owner_key(); });
            break;
        case HomeFailure::folder_lock:
            note.at = in_data([](const auto& folder) { return places::HomeLayout{folder}.lock_file(); });
            break;
        case HomeFailure::state_lock:
            note.at = named(config, [](const auto& folder) { return folder / places::state_lock_name; });
            break;
        // Which erased folder is in the way is the erase's to say.
        case HomeFailure::erase_unfinished: break;
        default: note.at.clear();
    }
    return note;
}

bool report_home_failing(const framework::App& app, HomeFailureNote note, std::string_view text,
                         std::optional<std::uint64_t> generation, bool to_log) {
    // The generation is compared and the note stored under one lock. A report for generation 4
    // when the home is at 5 changes nothing and returns before the log and the listeners.
    if (!local_home(app).set_phase(HomePhase::failing, generation, failure_as_told(app, std::move(note))))
        return false;
    if (auto data = app.path().app_data_dir(); data && to_log)
        platform::append_to_file(places::HomeLayout{std::move(*data)}.log(),
                                 std::string(connect_failed_line) + std::string(text) + "\n");
    // Comes after the phase and the log, so a listener that looks at either finds this failure
    // there already.
    backend_events(app).report_phase(app, HomePhase::failing);
    return true;
}

}  // namespace qm::bring_up
