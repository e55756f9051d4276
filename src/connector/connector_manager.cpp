/*
 * Keeps the shared state of all connectors and answers questions about it. Detached threads are
 * counted by the manager and hold it by shared ownership, so it outlives them. Status rows are
 * built by joining the loaded registrations with the running entries under the `state` lock, and
 * the same lock guards the stop of all connectors and the marking of failed starts. A poisoned
 * lock gives an error text where the function can return one, otherwise the call does nothing.
 */
#include "connector/connector_manager.h"

#include <thread>

#include "backend/backend_state.h"
#include "connector/connector_texts.h"
#include "net/server_url.h"
#include "places/state_files.h"
#include "work/detached_thread.h"

namespace qm::connector {

// The state numbers stay as they were; computers_status shows a record without a generation as
// idle whatever its number.
void clear_share_generations(ConnectorEntry& entry) {
    entry.browser_share.generation.reset();
    entry.desktop_share.generation.reset();
}

std::expected<std::array<std::string, 2>, std::string> DirectoryIdentitySource::identify(const fs::path&) {
    return std::unexpected(std::string(folder_identity_unsupported));
}

void ConnectorManager::thread_started() {
    std::lock_guard lock(threads_mutex_);
    ++threads_;
}

void ConnectorManager::thread_ended() {
    std::lock_guard lock(threads_mutex_);
    --threads_;
    // Notified on each ending, not just the last; the waiter checks the count again itself.
    threads_changed_.notify_all();
}

std::size_t ConnectorManager::running_threads() {
    std::lock_guard lock(threads_mutex_);
    return threads_;
}

bool ConnectorManager::wait_for_threads(std::chrono::milliseconds limit) {
    std::unique_lock lock(threads_mutex_);
    // Returns at once when the count is already 0, and at the limit gives the condition's value at
    // that moment.
    return threads_changed_.wait_for(lock, limit, [&] { return threads_ == 0; });
}

void spawn_manager_thread(const std::shared_ptr<ConnectorManager>& manager, std::move_only_function<void()> fn) {
    // Counted before the thread exists, so a wait_for_threads call right after this function
    // cannot miss it.
    manager->thread_started();
    // Work without a caller to answer: a fault ends only this thread.
    work::spawn_detached("connector thread", [manager, fn = std::move(fn)]() mutable {
        struct Ended {
            ConnectorManager& manager;
            ~Ended() { manager.thread_ended(); }
        } ended{*manager};
        // Moved into a local declared after `ended`, so everything the function captured is
        // destroyed before the count drops.
        auto work = std::move(fn);
        try {
            work();
        } catch (...) {
        }
    });
}

std::shared_ptr<ConnectorManager> manager_of(const framework::App& app) {
    // Works only while a shared_ptr owns the manager; otherwise shared_from_this throws.
    return app.state<ConnectorManager>().shared_from_this();
}

std::expected<fs::path, std::string> connections_dir(const framework::App& app) {
    if (app.config().identifier != development_identifier)
        return std::unexpected(std::string(channel_mismatch));
    auto data = app.path().app_data_dir();
    if (!data) return std::unexpected(std::string(config_dir_missing));
    return *data / "computer-connections";
}

void stop_all_connectors(ConnectorManager& manager) {
    // Set before the lock is requested, so threads that check the flag see it even while this call
    // still waits for `state`.
    manager.exiting.store(true);
    auto state = manager.state.lock();
    if (state.poisoned()) return;
    for (auto& [home, entry] : state->connectors) {
        entry.start_number = 0;
        // Moving the child out leaves the entry without one, and the local is destroyed within
        // this statement. Children are stopped one after another under the lock, so three that
        // ignore the end of input cost about 3 x 750 ms of grace.
        if (auto child = std::move(entry.child)) (void)stop_connector_child(*child);
        if (entry.status != ConnectorStatus::replaced) entry.status = ConnectorStatus::disconnected;
    }
}

std::expected<records::ComputersView, std::string> computers_status(ConnectorManager& manager) {
    auto state = manager.state.lock();
    if (state.poisoned()) return std::unexpected(std::string(state_unreadable));
    records::ComputersView view;
    if (state->configuration) {
        for (const auto& r : state->configuration->registrations) {
            records::ComputerStatus row;
            // The row's id is the home instance id, the same value remove_computer_task searches
            // for.
            row.registration_id = r.home_instance_id;
            row.origin = r.origin;
            row.home_instance_id = r.home_instance_id;
            row.connector_id = r.connector_id;
            row.name = r.name;
            row.secret_storage = r.storage;
            row.enabled = r.enabled;
            row.capabilities_ready = false;
            row.browser_share = records::ShareState::idle;
            row.desktop_share = records::ShareState::idle;
            const auto entry = state->connectors.find(r.home_instance_id);
            if (entry == state->connectors.end()) {
                // Without a running entry the registration decides: enabled shows as disconnected,
                // disabled as revoked.
                row.state = std::string(
                    connector_status_word(r.enabled ? ConnectorStatus::disconnected : ConnectorStatus::revoked));
            } else {
                row.state = std::string(connector_status_word(entry->second.status));
                const auto share_of = [](const ShareRecord& record) {
                    // Keeps the cast below within 0 to 7. A record with state 3 but no generation
                    // is idle, and so is one with state 8.
                    if (!record.generation || record.state > 7) return records::ShareState::idle;
                    return static_cast<records::ShareState>(record.state);
                };
                row.browser_share = share_of(entry->second.browser_share);
                row.desktop_share = share_of(entry->second.desktop_share);
            }
            view.computers.push_back(std::move(row));
        }
    }
    view.auto_pairing = state->auto_pairing;
    return view;
}

std::optional<std::string> local_backend_origin(const framework::App& app) {
    const auto port = backend::backend_port(app.state<backend::Backend>());
    if (!port) return std::nullopt;
    std::string origin = net::local_origin(*port);
    const auto config_dir = app.path().app_config_dir();
    const auto data_dir = app.path().app_data_dir();
    if (!config_dir || !data_dir) return std::nullopt;
    const auto local = places::load_local_state(*config_dir, *data_dir);
    if (!local.url) return std::nullopt;
    const auto recorded = net::normalize_server_url(*local.url);
    // A recorded address for another port, say 5001 while the backend runs on 5000, yields none,
    // so a leftover record is not taken for the running backend.
    if (!recorded || *recorded != origin) return std::nullopt;
    return origin;
}

void mark_registration_error(ConnectorManager& manager, const std::string& home_instance_id) {
    auto state = manager.state.lock();
    if (state.poisoned()) return;
    auto& connectors = state->connectors;
    if (const auto found = connectors.find(home_instance_id); found != connectors.end()) {
        // An entry that owns a child is left alone, since that connector did start; "replaced" is
        // kept as well.
        if (!found->second.child && found->second.status != ConnectorStatus::replaced)
            found->second.status = ConnectorStatus::error;
        return;
    }
    connectors[home_instance_id] =
        ConnectorEntry{.child = nullptr, .status = ConnectorStatus::error, .start_number = 0};
}

}  // namespace qm::connector
