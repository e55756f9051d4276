#pragma once
// What a write the disk refused says, wherever the program writes: a disk
// mounted read-only, or one that is full (no room, no inode, or the user's
// quota spent), whichever file it was, names the folder whose disk it is,
// never the system's own text. The data folder's and the configuration
// folder's each have their sentence (places_texts.h).

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "places/places_texts.h"

namespace qm::places {

// How the disk refused a write, if it did.
enum class DiskRefusal { read_only, full };

constexpr std::optional<DiskRefusal> disk_refusal(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT: return DiskRefusal::full;
        case EROFS: return DiskRefusal::read_only;
        default: return std::nullopt;
    }
}

// The folder to name for `folder`'s disk: the folder itself, or where it is
// not there (it could not be made), the nearest folder above it that is.
std::filesystem::path folder_on_disk(const std::filesystem::path& folder);

// The sentence for a write into `folder` (the data or the configuration
// folder) that the disk refused as `refusal`, naming `folder`, and where it
// is not there, folder_on_disk(folder) too, whose disk it is.
std::string disk_refusal_text(FolderOfWrite which, const std::filesystem::path& folder, DiskRefusal refusal);

// `folder` made as platform::create_private_dir makes it. A folder the disk
// refused is answered with that disk's refusal and sentence; any other
// failure with the system's text and no refusal.
struct FolderNotMade {
    std::optional<DiskRefusal> disk;
    std::string text;
    int code = 0;  // the errno of the step the system refused
};
std::expected<void, FolderNotMade> make_own_folder(FolderOfWrite which, const std::filesystem::path& folder);

}  // namespace qm::places
