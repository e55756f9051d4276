#include "places/state_lock.h"

#include "places/state_files.h"

namespace qm::places {

namespace {

std::recursive_mutex& state_files_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

}  // namespace

StateFilesLock lock_state_files() { return StateFilesLock(state_files_mutex()); }

std::expected<records::LocalState, std::string> update_local_state(const fs::path& state_dir, const fs::path& data_dir,
                                                                   const LocalStateChange& change) {
    const StateFilesLock held = lock_state_files();
    records::LocalState state = load_local_state(state_dir, data_dir);
    auto verdict = change(state);
    if (!verdict) return std::unexpected(verdict.error());
    if (*verdict == Save::yes) {
        if (auto saved = save_local_state(state_dir, state); !saved) return std::unexpected(saved.error());
    }
    return state;
}

std::expected<records::ServerList, std::string> update_server_list(const fs::path& state_dir,
                                                                   const ServerListChange& change) {
    const StateFilesLock held = lock_state_files();
    records::ServerList list = load_server_list(state_dir);
    auto verdict = change(list);
    if (!verdict) return std::unexpected(verdict.error());
    if (*verdict == Save::yes) {
        if (auto stored = store_server_list(state_dir, list); !stored) return std::unexpected(stored.error());
    }
    return list;
}

}  // namespace qm::places
