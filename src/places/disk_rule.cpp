/*
 * Turns a refused folder creation or write into the sentence the user reads. make_own_folder
 * passes the errno to disk_refusal, and disk_refusal_text picks one of four sentences by the kind
 * of refusal and by whether the folder is there when the sentence is built.
 */
#include "places/disk_rule.h"

#include "platform/files.h"

namespace qm::places {

namespace fs = std::filesystem;

fs::path folder_on_disk(const fs::path& folder) {
    fs::path named = folder;
    std::error_code ec;
    // Climbs one parent at a time: with only /srv there, /srv/a/b gives /srv/a, then /srv. The
    // error_code overload makes a failed lookup count as no directory instead of throwing.
    while (!fs::is_directory(named, ec) && named.has_relative_path() && named.parent_path() != named)
        named = named.parent_path();
    return named;
}

std::string disk_refusal_text(FolderOfWrite which, const fs::path& folder, DiskRefusal refusal) {
    const fs::path on_disk = folder_on_disk(folder);
    if (on_disk == folder)
        return refusal == DiskRefusal::read_only ? folder_read_only_text(which, folder.string())
                                                 : folder_disk_full_text(which, folder.string());
    // Not there: it could not be made in the folder whose disk refused.
    return refusal == DiskRefusal::read_only ? folder_unmade_read_only_text(which, folder.string(), on_disk.string())
                                             : folder_unmade_disk_full_text(which, folder.string(), on_disk.string());
}

std::expected<void, FolderNotMade> make_own_folder(FolderOfWrite which, const fs::path& folder) {
    auto made = platform::create_private_dir_or_error(folder);
    if (made) return {};
    const int code = made.error().code;
    if (const auto refusal = disk_refusal(code))
        return std::unexpected(FolderNotMade{refusal, disk_refusal_text(which, folder, *refusal), code});
    return std::unexpected(FolderNotMade{std::nullopt, made.error().text(), code});
}

}  // namespace qm::places
