#pragma once
// The local home's backups: gzip tar archives named "quillmar-*.tar.gz" in the
// folder "backups" of the data folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "places/home_layout.h"

namespace qm::shell {

struct BackupEntry {
    std::uint64_t at = 0;  // modification time, ms since the Unix epoch
    std::string path;      // display text of <data>/backups/<name>
    friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

inline constexpr std::string_view archive_name_prefix = places::HomeLayout::archive_name_prefix;

// Begins with "quillmar-" and ends with ".tar.gz", byte for byte.
bool is_backup_archive_name(std::string_view name);

// The seconds an archive's name carries between prefix and suffix: decimal
// digits only (at most 19); 0 for any other archive name.
std::uint64_t archive_name_seconds(std::string_view name);

// Whether `item` lies inside `folder`, compared by whole path components
// (both canonical): "backups2/x" is not inside "backups".
bool is_inside_folder(const std::filesystem::path& folder, const std::filesystem::path& item);

// The archives offered for a restore, newest first (equal times keep the
// listing's order), each by its own time: regular files with an archive's
// name, and links with one that lead to such a file inside the folder. The
// list is text that must name each file exactly, so a name that is not UTF-8
// or holds a control character (a line feed) is left out. A missing or
// unreadable folder gives none; never fails.
std::vector<BackupEntry> list_backups(const std::filesystem::path& data_dir);

// What a prune ranks: every entry with an archive's name, whatever it is (a
// folder, a link, a FIFO), by its own time, newest first.
std::vector<BackupEntry> list_archive_named(const std::filesystem::path& data_dir);

// What a prune after a backup deletes from `listed` (list_archive_named, newest
// first): everything but the archive just made (`made`, always kept) and the
// newest of the rest. An entry dated after the archive just made, by the
// seconds in its name or by its modification time, lies ahead of the clock (a
// clock set back since, an archive copied in with its times): it ranks below
// every entry dated up to now, so it never pushes out one this program made.
// Without an entry for `made` only the names are compared.
std::vector<BackupEntry> backups_to_prune(const std::vector<BackupEntry>& listed, const std::filesystem::path& made);

// [{"at": ..., "path": ...}, ...]
nlohmann::json backups_to_json(const std::vector<BackupEntry>& backups);

}  // namespace qm::shell
