#pragma once
// Where the application keeps its state, and the two state files of the
// configuration folder: local-server.json (the home on this computer) and
// servers.json (the homes the user can switch between).
//
// The configuration folder (<state>) and the data folder (<data>) differ on
// this system; every file is addressed through its own folder. Both files are
// written pretty with every key, to a temporary of the save's own beside them,
// then renamed over the old file, so a failed save leaves the old file as it
// was and a reader meanwhile sees the old file or the new one, whole. A save
// holds the state lock (state_lock.h) and never writes over a file that is
// there but does not read: that one is kept aside as
// "<name>.unreadable-<seconds>".

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "places/state_lock.h"
#include "records/place_records.h"

namespace qm::places {

namespace fs = std::filesystem;

struct AppDirs {
    fs::path state;  // configuration folder: local-server.json, servers.json, backend.json
    fs::path data;   // data folder: home, owner-key, backend.port, backend.log, public-url, backups
};

// Both folders from the application's path resolver (the framework's, or
// anything else that answers app_config_dir() and app_data_dir() with a path
// or an error text), or the first error text.
template <class Paths>
std::expected<AppDirs, std::string> app_dirs(const Paths& paths) {
    auto state = paths.app_config_dir();
    if (!state) return std::unexpected(state.error());
    auto data = paths.app_data_dir();
    if (!data) return std::unexpected(data.error());
    return AppDirs{std::move(*state), std::move(*data)};
}

// The saved local state; the default one when the file is missing or does not
// read (installed and run exactly when <data>/home is a folder). Never fails.
// The saves fail with the lock's, the keeping aside's or the write's text: a
// write the configuration folder's disk refused says so (disk_rule.h).
records::LocalState load_local_state(const fs::path& state_dir, const fs::path& data_dir);
std::expected<void, std::string> save_local_state(const fs::path& state_dir, const records::LocalState& state);
// The same, with the kind for a caller that tells them apart.
std::expected<void, StateLockError> save_local_state_or_error(const fs::path& state_dir,
                                                               const records::LocalState& state);

// Whether local-server.json could be saved now, before anything is changed
// that a failed save would leave half done: under the lock, the record as it
// stands is written beside it and removed. The lock's or the write's error.
std::expected<void, StateLockError> check_local_state_saves(const fs::path& state_dir, const fs::path& data_dir);

// The saved list with every address normalised, unusable and repeated ones
// dropped, and the current one kept only when it is in the list. Never fails.
records::ServerList load_server_list(const fs::path& state_dir);
std::expected<void, std::string> store_server_list(const fs::path& state_dir, const records::ServerList& list);
std::expected<void, StateLockError> store_server_list_or_error(const fs::path& state_dir,
                                                               const records::ServerList& list);

// What a change asks for once it has looked at the loaded record.
enum class Save { yes, no };

using LocalStateChange = std::function<std::expected<Save, std::string>(records::LocalState&)>;
using ServerListChange = std::function<std::expected<Save, std::string>(records::ServerList&)>;

// Under the lock: load_local_state, apply the change, and save unless the
// change said Save::no or failed. Answers the record as it now stands (as
// loaded, for Save::no), the change's error, the lock's or the save's error
// text.
std::expected<records::LocalState, std::string> update_local_state(const fs::path& state_dir, const fs::path& data_dir,
                                                                   const LocalStateChange& change);

// The same for servers.json.
std::expected<records::ServerList, std::string> update_server_list(const fs::path& state_dir,
                                                                   const ServerListChange& change);

}  // namespace qm::places
