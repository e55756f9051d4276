#pragma once
// The local home's data folder, laid out once. Every room that reads or
// writes a file of the home asks this layout for its path instead of
// spelling the name itself.

#include <array>
#include <filesystem>
#include <string_view>

namespace qm::places {

namespace fs = std::filesystem;

struct HomeLayout {
    fs::path data;  // the application's data folder

    fs::path home() const { return data / "home"; }              // the backend's working folder
    fs::path owner_key() const { return data / "owner-key"; }    // the backend's API token
    fs::path port_file() const { return data / "backend.port"; } // the port kept across restarts
    fs::path log() const { return data / "backend.log"; }        // what the backend prints
    fs::path lock_file() const { return data / "backend.lock"; } // held while a backend runs from here
    fs::path backend_group() const { return data / "backend.pgid"; } // the running backend's process group
    fs::path work_group() const { return data / "work.pgid"; }     // the process group a piece of work runs
    fs::path claim() const { return data / "claim.pid"; }          // the program whose work holds the home
    fs::path backups() const { return data / "backups"; }
    fs::path public_url() const { return data / "public-url"; }
    fs::path erase_record() const { return data / "erase-pending"; } // names the folder an unfinished erase moves to

    // A backup archive is written under this prefix in backups() and renamed
    // once it is whole: a name with it is an archive that was cut.
    static constexpr std::string_view partial_backup_prefix = ".partial-";
    // Every backup archive's name begins with this, in backups() and in the
    // folder archives are copied to.
    static constexpr std::string_view archive_name_prefix = "quillmar-";
    // A restore unpacks the archive into a folder named with this prefix,
    // moves the home aside to one named with the other, and then moves the
    // unpacked home in.
    static constexpr std::string_view restore_staging_prefix = ".restore-";
    static constexpr std::string_view restore_set_aside_prefix = "home-before-restore-";
    // A restore hands the runtime the checked archive by a name in a private
    // folder of the data folder named with this prefix (then the profile's
    // mark and digits of its own): a link to it, or a copy. Removed once the
    // runtime has ended; a run cut before that leaves it to the next launch.
    static constexpr std::string_view handed_archive_prefix = ".archive-for-restore-";
    // An import unpacks its package into a folder named with this prefix
    // before it moves the home's entries in.
    static constexpr std::string_view import_staging_prefix = ".home-import-";

    // What an erase sets aside, in this order.
    static constexpr std::array<std::string_view, 3> erased_names{"home", "owner-key", "backend.port"};
    // Besides the home, what a backup archives when it is a file.
    static constexpr std::array<std::string_view, 2> backed_up_files{"owner-key", "model.env"};
};

}  // namespace qm::places
