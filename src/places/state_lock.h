#pragma once
// One lock for every load-change-save of local-server.json and servers.json
// in this process. Without it, two writers that each load, change and save
// the same file lose one another's change: a hold timer that has loaded the
// state, then a forgetting stop that saves, then the timer's save would bring
// the forgotten home back.
//
// The lock is held only for the file work: never while taking ConnectionGate,
// starting a process, showing a dialog or emitting an event. It is recursive,
// so a caller that holds it across both files may still use the helpers.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "records/place_records.h"

namespace qm::places {

namespace fs = std::filesystem;

using StateFilesLock = std::unique_lock<std::recursive_mutex>;

// Holds the lock until the returned object goes.
StateFilesLock lock_state_files();

// What a change asks for once it has looked at the loaded record.
enum class Save { yes, no };

using LocalStateChange = std::function<std::expected<Save, std::string>(records::LocalState&)>;
using ServerListChange = std::function<std::expected<Save, std::string>(records::ServerList&)>;

// Under the lock: load_local_state, apply the change, and save unless the
// change said Save::no or failed. Answers the record as it now stands (as
// loaded, for Save::no), the change's error, or the save's error text.
std::expected<records::LocalState, std::string> update_local_state(const fs::path& state_dir, const fs::path& data_dir,
                                                                   const LocalStateChange& change);

// The same for servers.json.
std::expected<records::ServerList, std::string> update_server_list(const fs::path& state_dir,
                                                                   const ServerListChange& change);

}  // namespace qm::places
