#pragma once
// Backing the local home up into "<data>/backups/quillmar-<seconds>.tar.gz"
// with the system's tar, the backup settings (a second folder that gets a
// copy of each new archive), and restoring the home from one archive through
// the runtime.
//
// An archive holds the owner key, so it is created new with mode 0600 and
// never through an existing name or link; its copy is written to a
// temporary sibling in the copy folder (".partial-quillmar-…", which the next
// backup removes should it be left) and renamed into place. A home that is a
// link is archived as the folder it leads to. Pruning keeps
// the new archive and the newest other one, and removes only files and
// links (as links).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "shell/backup_list.h"
#include "shell/shell_texts.h"

namespace qm::shell {


// local_server_backup: the new archive's path. A home that runs or is
// starting is stopped around the backup ("stopped", then started again),
// whatever the outcome: tar never reads a home in use. Where the backups
// folder's disk refuses a write as read-only or full, refused with the
// disk's own sentence naming the data folder: before anything stops, or,
// when the disk fills up during the backup, with the home started again.
std::expected<std::string, std::string> backup_local_server(const framework::App& app);

// local_server_backups_set: saves nightly and copyTo (absent clears it), then
// emits the status; copyTo must be an absolute path of an existing folder,
// without a NUL.
std::expected<void, std::string> set_local_backups(const framework::App& app, bool nightly,
                                                   const std::optional<std::string>& copy_to);

// The runtime's restore of the home from an archive: the application, the
// data folder and the path of the archive as handed over (see HandedArchive);
// the runtime's error text.
using HomeRestore = std::function<std::expected<void, std::string>(
    const framework::App& app, const std::filesystem::path& data_dir, const std::filesystem::path& archive)>;

// The free space of the disk that holds a folder, in bytes; none when it
// cannot be told.
using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
std::optional<std::uint64_t> disk_free_space(const std::filesystem::path& folder);

// The checked archive under a name that any process can open and that only
// this program can change: in a private folder (0700) of a fresh name in the
// data folder, never beside the archive in a folder of the user's choosing
// (others may write there). The folder goes when this does; one a killed run
// left is removed at the next launch.
class HandedArchive {
public:
    HandedArchive(HandedArchive&& other) noexcept;
    HandedArchive& operator=(HandedArchive&&) = delete;
    ~HandedArchive();
    const std::filesystem::path& path() const { return file_; }

    // Owns `folder` (removed with its one file) and names `file` inside it.
    static HandedArchive made(std::filesystem::path folder, std::filesystem::path file) {
        return HandedArchive(std::move(folder), std::move(file));
    }

private:
    HandedArchive(std::filesystem::path folder, std::filesystem::path file)
        : folder_(std::move(folder)), file_(std::move(file)) {}
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

// How a restore hands its archive over: a hard link to the opened file, or a
// copy made from it.
enum class Handing { link, copy };

// Hands over `archive`, an open descriptor of the file at `real` (its path as
// the system has it), for a restore into the data folder `data_dir`: linked
// when `handing` says so and the link can be made, copied otherwise, and
// then only when the data folder's disk has room for it twice over, in whole
// pages, and a margin (else backup_no_room_text).
std::expected<HandedArchive, std::string> hand_over_archive(int archive, const std::filesystem::path& real,
                                                            const std::filesystem::path& data_dir, Handing handing,
                                                            const FreeSpace& free_space = disk_free_space);

// What a restore the checks let through came to: the user declined it at the
// confirmation (answered with restore_cancelled), or the home was restored.
enum class RestoreOutcome { declined, restored };

// local_server_restore's blocking body: checks the archive (a regular file
// with an archive name, inside the backups folder or the copy folder, by
// canonical path), asks the user, opens the archive and checks it again as
// opened (it may have been swapped during the question), refuses a file with
// a hole (no backup has one: backup_cannot_be_one) and one the data folder's
// disk has too little room to restore (backup_no_room_text: the archive in
// whole pages, twice when it is to be handed over as a copy, as it is where
// the disk refuses a link, and a margin of 1 MiB), each before the question
// and again after it, hands it over (HandedArchive), stops the backend, runs
// `restore` on the handed name, and starts the home again when the restore
// worked or the home was running. Where the data folder's disk refuses a
// write as read-only or full, refused with the disk's own sentence before
// the backend stops. Never on the main thread.
std::expected<RestoreOutcome, std::string> confirm_local_server_restore(const framework::App& app,
                                                                        const std::string& file,
                                                                        const HomeRestore& restore,
                                                                        const FreeSpace& free_space = disk_free_space);

}  // namespace qm::shell
