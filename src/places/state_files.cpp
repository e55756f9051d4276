/*
 * Loads and saves the two JSON state files, with one shared path for both saves: take the lock,
 * clear strays, move an unreadable old file aside, then replace the file atomically. Loads take no
 * lock and turn a missing or unreadable file into a default record, so a load followed by a save
 * is only sound inside the update functions, which hold the lock over load, change and save. The
 * save inside them takes the same lock again, which works because nested holders are counted. Each
 * file has its own parser, used both to load it and to judge the old file before a save.
 */
#include "places/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/server_url.h"
#include "places/home_layout.h"
#include "places/places_texts.h"
#include "places/state_lock.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "work/error_line.h"

namespace qm::places {

namespace {

// 16 * 1024 * 1024 = 16777216 bytes. Loads and the check before a save use the same cap, so both
// judge a file alike.
constexpr std::size_t kStateFileCap = 16 * 1024 * 1024;

using ReadsAsRecord = bool (*)(std::string_view text);

// A regular file that is there but does not read as its record (torn, not
// the record, unreadable) is the user's, not defaults to write over: it goes
// aside as "<name>.unreadable-<seconds>" (never over an earlier one), and the
// error line says where. A missing file, a link or a folder is left to the
// save, which replaces no file's content there.
std::expected<void, platform::OsError> keep_unreadable_aside(const fs::path& file, ReadsAsRecord reads) {
    struct stat info {};
    // lstat looks at the link itself, so a link to a regular file is not taken for one and is not
    // moved.
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    if (const auto text = platform::read_file(file, kStateFileCap); text && reads(*text)) return {};
    const std::string name =
        file.filename().string() + ".unreadable-" + std::to_string(state_files_clock().unix_seconds());
    // With the clock at 1000, servers.json goes to "servers.json.unreadable-1000", then to
    // "servers.json.unreadable-1000-2" and so on up to "-100". Only a taken name leads to another
    // try; a different error, or the hundredth taken name, is returned.
    for (int attempt = 1;; ++attempt) {
        const fs::path kept = file.parent_path() / (attempt == 1 ? name : name + "-" + std::to_string(attempt));
        const auto renamed = platform::rename_no_replace(file, kept);
        if (renamed) {
            work::write_error_line(unreadable_state_file_kept, kept.string());
            return {};
        }
        if (renamed.error().code != EEXIST || attempt == 100) return std::unexpected(renamed.error());
    }
}

// Writes text to a temporary of its own beside <name> and renames it over it.
// The lock (recursive, so callers may hold it already) keeps other programs'
// saves out while the old file is looked at and strays of cut saves removed.
std::expected<void, StateLockError> replace_state_file(const fs::path& dir, std::string_view name,
                                                       std::string_view text, ReadsAsRecord reads) {
    const auto held = take_state_files_lock(dir);
    if (!held) return std::unexpected(held.error());
    const fs::path target = dir / name;
    platform::remove_atomic_write_leftovers(target);
    // This must come before the write, whose rename would destroy the old content. If the file
    // cannot be moved aside, the save stops here and the old file stays in place.
    if (auto kept = keep_unreadable_aside(target, reads); !kept)
        return std::unexpected(state_files_write_error(dir, kept.error()));
    if (auto written = platform::write_file_atomically_or_error(target, text, 0600); !written)
        return std::unexpected(state_files_write_error(dir, written.error()));
    return {};
}

// Drops the error's kind and keeps its text, for callers that only show it.
std::expected<void, std::string> as_text(std::expected<void, StateLockError> done) {
    if (!done) return std::unexpected(std::move(done.error().text));
    return {};
}

bool reads_as_local_state(std::string_view text) { return records::parse_local_state(text).has_value(); }
bool reads_as_server_list(std::string_view text) { return records::parse_server_list(text).has_value(); }

}  // namespace

records::LocalState load_local_state(const fs::path& state_dir, const fs::path& data_dir) {
    if (auto text = platform::read_file(state_dir / "local-server.json", kStateFileCap)) {
        if (auto parsed = records::parse_local_state(*text)) return std::move(*parsed);
    }
    // With an error code given, is_directory answers false for a folder it cannot look at instead
    // of throwing, so the load still yields a record.
    std::error_code ec;
    const bool has_home = fs::is_directory(HomeLayout{data_dir}.home(), ec);
    records::LocalState state;
    state.installed = has_home;
    state.run = has_home;
    return state;
}

std::expected<void, StateLockError> save_local_state_or_error(const fs::path& state_dir,
                                                               const records::LocalState& state) {
    // The parser passed here judges the file being replaced, not the new text.
    return replace_state_file(state_dir, "local-server.json", records::local_state_file_text(state), reads_as_local_state);
}

std::expected<void, std::string> save_local_state(const fs::path& state_dir, const records::LocalState& state) {
    return as_text(save_local_state_or_error(state_dir, state));
}

std::expected<void, StateLockError> check_local_state_saves(const fs::path& state_dir, const fs::path& data_dir) {
    const auto held = take_state_files_lock(state_dir);
    if (!held) return std::unexpected(held.error());
    // Loaded under the lock, so the text tried is the one other programs' saves have left. An
    // unreadable file yields the default record here and stays where it is; only a real save moves
    // it aside.
    const auto text = records::local_state_file_text(load_local_state(state_dir, data_dir));
    if (auto written = platform::try_write_beside(state_dir / "local-server.json", text); !written)
        return std::unexpected(state_files_write_error(state_dir, written.error()));
    return {};
}

records::ServerList load_server_list(const fs::path& state_dir) {
    auto text = platform::read_file(state_dir / "servers.json", kStateFileCap);
    if (!text) return {};
    auto saved = records::parse_server_list(*text);
    if (!saved) return {};
    records::ServerList list;
    for (const auto& entry : saved->servers) {
        // Duplicates are compared after normalising, so two spellings of one address become one
        // entry, at the place of the first.
        auto address = net::normalize_server_url(entry);
        if (address && std::find(list.servers.begin(), list.servers.end(), *address) == list.servers.end())
            list.servers.push_back(std::move(*address));
    }
    if (saved->current) {
        // Normalised like the entries, or a current address spelt differently from its entry would
        // not be found. When it is not in the list, list.current keeps its initial value.
        auto current = net::normalize_server_url(*saved->current);
        if (current && std::find(list.servers.begin(), list.servers.end(), *current) != list.servers.end())
            list.current = std::move(*current);
    }
    return list;
}

std::expected<void, StateLockError> store_server_list_or_error(const fs::path& state_dir,
                                                               const records::ServerList& list) {
    return replace_state_file(state_dir, "servers.json", records::server_list_file_text(list), reads_as_server_list);
}

std::expected<void, std::string> store_server_list(const fs::path& state_dir, const records::ServerList& list) {
    return as_text(store_server_list_or_error(state_dir, list));
}

std::expected<records::LocalState, std::string> update_local_state(const fs::path& state_dir, const fs::path& data_dir,
                                                                   const LocalStateChange& change) {
    // Held until the function returns. The nested take in save_local_state raises the holder count
    // from 1 to 2 and its release brings it back to 1, so no other program gets in between load
    // and save. The change runs under this lock too and should be short.
    const auto held = lock_state_files(state_dir);
    if (!held) return std::unexpected(held.error());
    records::LocalState state = load_local_state(state_dir, data_dir);
    auto verdict = change(state);
    // A failed change returns before the save, so whatever it did to the record is dropped and the
    // file stays untouched.
    if (!verdict) return std::unexpected(verdict.error());
    if (*verdict == Save::yes) {
        if (auto saved = save_local_state(state_dir, state); !saved) return std::unexpected(saved.error());
    }
    return state;
}

std::expected<records::ServerList, std::string> update_server_list(const fs::path& state_dir,
                                                                   const ServerListChange& change) {
    const auto held = lock_state_files(state_dir);
    if (!held) return std::unexpected(held.error());
    // This is the list after clean-up, so Save::yes also writes the normalised addresses back
    // without the dropped entries. An unreadable file starts the change from an empty list, and
    // the store then moves that file aside first.
    records::ServerList list = load_server_list(state_dir);
    auto verdict = change(list);
    if (!verdict) return std::unexpected(verdict.error());
    if (*verdict == Save::yes) {
        if (auto stored = store_server_list(state_dir, list); !stored) return std::unexpected(stored.error());
    }
    return list;
}

}  // namespace qm::places
