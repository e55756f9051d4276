#include "bring_up/running_home.h"

#include <algorithm>
#include <unordered_set>

#include "bring_up/backend_events.h"
#include "bring_up/home_owner_private.h"
#include "net/server_url.h"
#include "places/server_list.h"
#include "places/state_files.h"
#include "places/state_lock.h"

namespace qm::bring_up {

namespace {

// The previous local address gives way to the new one wherever it stood;
// each address is then kept once, where it first appears.
void replace_old_local_address(records::ServerList& list, const std::string& old_address,
                               const std::string& new_address) {
    std::replace(list.servers.begin(), list.servers.end(), old_address, new_address);
    if (list.current == old_address) list.current = new_address;
    std::unordered_set<std::string> seen;
    std::erase_if(list.servers, [&](const std::string& s) { return !seen.insert(s).second; });
}

// The state files refused the record: why, as the home is left failing
// (the configuration folder's disk with causes of its own, never the data
// folder's).
std::unexpected<RecordFailure> state_files_refused(places::StateLockError error) {
    using Kind = places::StateLockError::Kind;
    const auto why = [&] {
        switch (error.kind) {
            case Kind::busy: return places::HomeFailure::state_busy;
            case Kind::unusable: return places::HomeFailure::state_lock;
            case Kind::read_only: return places::HomeFailure::config_read_only;
            case Kind::disk: return places::HomeFailure::config_full;
            case Kind::other: break;
        }
        return places::HomeFailure::record;
    }();
    return std::unexpected(RecordFailure{why, std::move(error.text)});
}

}  // namespace

std::expected<bool, RecordFailure> record_local_server_running(const framework::App& app, std::uint16_t port,
                                                               std::optional<std::uint64_t> generation) {
    const auto failed = [](std::string text) { return std::unexpected(RecordFailure{places::HomeFailure::record, std::move(text)}); };
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return failed(dirs.error());
    LocalHome& home = local_home(app);

    const std::string address = net::local_origin(port);
    // Both files change together; the events below go out after the lock is released.
    auto files = places::take_state_files_lock(dirs->state);
    if (!files) return state_files_refused(std::move(files.error()));
    if (generation && !home.is_current(*generation)) return false;
    records::LocalState state = places::load_local_state(dirs->state, dirs->data);
    records::ServerList list = places::load_server_list(dirs->state);

    if (const auto normal = net::normalize_server_url(address); normal && state.url) {
        if (const auto old = net::normalize_server_url(*state.url); old && *old != *normal)
            replace_old_local_address(list, *old, *normal);
    }
    // A remote home the user chose stays current.
    if (!list.current || net::has_loopback_http_prefix(*list.current)) {
        if (auto added = places::add_server_to_list(list, address); !added) return failed(added.error());
    }

    // A home recorded as it already was (a restart on the same port) leaves
    // its file as it is.
    const bool changed = state.url != address || !state.installed;
    state.url = address;
    state.installed = true;

    if (changed) {
        if (auto saved = places::save_local_state_or_error(dirs->state, state); !saved)
            return state_files_refused(std::move(saved.error()));
    }
    if (auto stored = places::store_server_list_or_error(dirs->state, list); !stored)
        return state_files_refused(std::move(stored.error()));
    files->unlock();

    if (!home.set_phase(HomePhase::running, generation)) return false;
    const BackendEvents& events = backend_events(app);
    events.report_phase(app, HomePhase::running);
    events.report_running(app, port);
    return true;
}

}  // namespace qm::bring_up
