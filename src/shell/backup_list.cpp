/*
 * Scans the data folder's "backups" for entries with an archive's name, dates each by its own
 * modification time and sorts them newest first. One scan serves both the strict list for a
 * restore and the loose one for a prune. backups_to_prune then works on such a list alone, without
 * touching the disk, and returns what to delete.
 */
#include "shell/backup_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "platform/text.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view archive_prefix = archive_name_prefix;
constexpr std::string_view archive_suffix = ".tar.gz";
// Counts the archive just made, so one other stays beside it.
constexpr std::size_t kept_backups = 2;

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// The entry's own modification time (a link is not followed), in ms since
// the epoch; none before the epoch.
std::optional<std::uint64_t> modified_ms(const struct stat& own) {
    // Tested before the cast, which would turn a negative time into a huge one that sorts as
    // newest.
    if (own.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(own.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(own.st_mtim.tv_nsec) / 1'000'000;
}

// Whether a link leads to a regular file with an archive's name inside the
// folder (canonical); a link out, to a folder or to a device is no archive.
bool leads_to_archive_inside(const fs::path& link, const std::optional<fs::path>& folder) {
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    // The target's own name is tested too: a well-named link to a differently named file does not
    // count.
    return !ec && folder && is_backup_archive_name(target.filename().native()) &&
           is_inside_folder(*folder, target) && fs::is_regular_file(target, ec);
}

enum class Listing { offered, archive_named };

std::vector<BackupEntry> list_folder(const fs::path& data_dir, Listing listing) {
    std::vector<BackupEntry> found;
    const fs::path folder = data_dir / "backups";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return found;
    std::optional<fs::path> canonical_folder;
    std::error_code resolve;
    if (fs::path resolved = fs::canonical(folder, resolve); !resolve) canonical_folder = std::move(resolved);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& entry = it->path();
        const std::string name = entry.filename().native();
        if (!is_backup_archive_name(name)) continue;
        struct stat own {};
        if (::lstat(entry.c_str(), &own) != 0) continue;
        // Only the restore's list is filtered here; a prune also sees the odd names and file
        // types.
        if (listing == Listing::offered &&
            (!platform::is_valid_utf8(name) || platform::has_control_character(name) ||
             !(S_ISREG(own.st_mode) || (S_ISLNK(own.st_mode) && leads_to_archive_inside(entry, canonical_folder)))))
            continue;
        const auto at = modified_ms(own);
        if (!at) continue;
        found.push_back({*at, (folder / entry.filename()).string()});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const BackupEntry& a, const BackupEntry& b) { return a.at > b.at; });
    return found;
}

}  // namespace

bool is_backup_archive_name(std::string_view name) {
    return name.starts_with(archive_prefix) && name.ends_with(archive_suffix);
}

std::uint64_t archive_name_seconds(std::string_view name) {
    if (!is_backup_archive_name(name) || name.size() < archive_prefix.size() + archive_suffix.size()) return 0;
    const std::string_view digits =
        name.substr(archive_prefix.size(), name.size() - archive_prefix.size() - archive_suffix.size());
    // Nineteen digits always fit in 64 bits, twenty may not, so the sum below cannot overflow.
    // "quillmar-1700.tar.gz" gives 1700.
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    std::uint64_t seconds = 0;
    for (char c : digits) seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    return seconds;
}

bool is_inside_folder(const fs::path& folder, const fs::path& item) {
    // Inside means that the folder's components run out first and the item has more left, so a
    // folder is not inside itself.
    auto [f, i] = std::mismatch(folder.begin(), folder.end(), item.begin(), item.end());
    return f == folder.end() && i != item.end();
}

std::vector<BackupEntry> list_backups(const fs::path& data_dir) { return list_folder(data_dir, Listing::offered); }

std::vector<BackupEntry> list_archive_named(const fs::path& data_dir) {
    return list_folder(data_dir, Listing::archive_named);
}

std::vector<BackupEntry> backups_to_prune(const std::vector<BackupEntry>& listed, const fs::path& made) {
    const std::string made_name = made.filename().string();
    const std::uint64_t made_seconds = archive_name_seconds(made_name);
    const auto made_entry = std::find_if(listed.begin(), listed.end(),
                                         [&](const BackupEntry& e) { return file_name_of(e.path) == made_name; });
    // Either sign is enough. An entry without seconds in its name counts as 0 there, so only its
    // file time can put it ahead.
    const auto ahead = [&](const BackupEntry& e) {
        return archive_name_seconds(file_name_of(e.path)) > made_seconds ||
               (made_entry != listed.end() && e.at > made_entry->at);
    };
    std::vector<BackupEntry> others;
    // Compares positions, not names; when `made` is not listed, made_entry is the end and nothing
    // is skipped.
    for (auto it = listed.begin(); it != listed.end(); ++it)
        if (it != made_entry) others.push_back(*it);
    // Both groups stay newest first. With 100 just made and others dated 300, 90 and 80, the order
    // becomes 90, 80, 300: 90 is kept, 80 and 300 are returned.
    std::stable_partition(others.begin(), others.end(), [&](const BackupEntry& e) { return !ahead(e); });
    // The minimum keeps the start of the returned range within an empty list.
    const std::size_t kept_others = std::min(others.size(), kept_backups - 1);
    return {others.begin() + static_cast<std::ptrdiff_t>(kept_others), others.end()};
}

nlohmann::json backups_to_json(const std::vector<BackupEntry>& backups) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& b : backups) list.push_back({{"at", b.at}, {"path", b.path}});
    return list;
}

}  // namespace qm::shell
