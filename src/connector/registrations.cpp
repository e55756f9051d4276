/*
 * Keeps the pairings in registrations.json and the manager's in-memory configuration in step.
 * Loading checks the folders, reads and parses the file, then tests it against the rules here
 * before the manager gets it. The changing functions work on a configuration that is already
 * loaded and pass their result through save_registrations, which replaces the whole file. Removal
 * builds on the disable step and saves twice, so that a removal that stops halfway leaves a
 * disabled registration rather than an active one.
 */
#include "connector/registrations.h"

#include <algorithm>

#include "connector/connector_texts.h"
#include "connector/credentials.h"
#include "connector/identifiers.h"
#include "connector/private_store.h"
#include "net/server_url.h"
#include "platform/text.h"

namespace qm::connector {

namespace {

using records::Configuration;
using records::Registration;

fs::path registrations_path(const fs::path& connections) { return connections / "registrations.json"; }

// The only reasons a blocked home may carry. Both a loaded file and block_auto_pair are held to
// this list, so a new reason must be added here or the next load refuses the file.
bool valid_block_reason(std::string_view reason) {
    return reason == "removed" || reason == "unknown_registration" || reason == "secret_storage";
}

// What a parsed file must satisfy beyond its syntax; one bad entry refuses the whole configuration
// instead of being dropped.
bool rules_hold(const Configuration& config) {
    if (!is_hex32(config.installation_id)) return false;
    // Checked before the entries are walked, which also bounds the pairwise comparison below: 16
    // registrations make at most 120 pairs.
    if (config.registrations.size() > max_registrations || config.auto_pair_blocked.size() > max_blocked_homes)
        return false;
    for (const auto& [home, reason] : config.auto_pair_blocked)
        if (!is_hex32(home) || !valid_block_reason(reason)) return false;
    return std::all_of(config.registrations.begin(), config.registrations.end(), check_registrations) &&
           registration_ids_valid(config.registrations);
}

}  // namespace

bool valid_computer_name(std::string_view name) {
    // Comes first because the later steps treat the bytes as characters.
    if (!platform::is_valid_utf8(name)) return false;
    if (platform::trim_white_space(name).empty()) return false;
    return !platform::has_control_character(name) && platform::count_characters(name) <= 64;
}

bool check_registrations(const Registration& r) {
    if (!is_hex32(r.home_instance_id) || !is_hex32(r.connector_id) || !is_hex32(r.paired_principal_id) ||
        !is_hex32(r.credential_epoch) || !is_hex32(r.trust_epoch))
        return false;
    if (!valid_computer_name(r.name)) return false;
    // The origin is compared with its normalised form, not rewritten: an address that normalises
    // to something else is refused, as is one that does not normalise at all.
    const auto normalised = net::normalize_server_url(r.origin);
    return normalised && *normalised == r.origin;
}

bool registration_ids_valid(const std::vector<Registration>& registrations) {
    // Compares each pair once, j starting after i; an empty or single-entry list passes.
    for (std::size_t i = 0; i < registrations.size(); ++i)
        for (std::size_t j = i + 1; j < registrations.size(); ++j)
            if (registrations[i].home_instance_id == registrations[j].home_instance_id) return false;
    return true;
}

bool find_registration(const std::vector<Registration>& registrations, std::string_view home_instance_id) {
    return std::any_of(registrations.begin(), registrations.end(),
                       [&](const Registration& r) { return r.home_instance_id == home_instance_id; });
}

std::expected<void, std::string> load_registrations(ConnectorManager& manager, const fs::path& connections) {
    // Held until the function returns, so two callers cannot both find no configuration and each
    // create a file with a different identifier.
    auto state = manager.state.lock();
    if (state.poisoned()) return std::unexpected(std::string(config_busy));
    if (state->configuration) return {};
    // The folders are ours to make; an existing entry is judged, never repaired.
    (void)ensure_private_dir(connections);
    // Must pass before the secrets folder is created inside it or anything is read from it.
    if (auto checked = check_private_dir(connections); !checked) return checked;
    (void)ensure_private_dir(secrets_dir_of(connections));

    auto text = read_private_file(registrations_path(connections), registrations_file_cap);
    if (!text) {
        switch (text.error()) {
            case PrivateReadError::missing: {
                Configuration fresh{.installation_id = new_random_id(), .registrations = {}, .auto_pair_blocked = {}};
                // Saved before it is put in the manager: if the write fails, the configuration
                // stays unset, the new identifier is discarded and the next call starts over.
                if (auto saved = save_registrations(connections, fresh); !saved) return saved;
                state->configuration = std::move(fresh);
                return {};
            }
            case PrivateReadError::too_long: return std::unexpected(std::string(config_too_long));
            default: return std::unexpected(std::string(config_unreadable));
        }
    }
    auto config = records::parse_registrations_config(*text);
    if (!config) return std::unexpected(std::string(config_corrupt));
    // The file is left as it is and the manager stays without a configuration, so a later call
    // reads it again.
    if (!rules_hold(*config)) return std::unexpected(std::string(identity_invalid));
    state->configuration = std::move(*config);
    return {};
}

std::expected<fs::path, std::string> loaded_connections(const framework::App& app) {
    auto connections = connections_dir(app);
    if (!connections) return connections;
    if (auto loaded = load_registrations(app.state<ConnectorManager>(), *connections); !loaded)
        return std::unexpected(loaded.error());
    return connections;
}

std::expected<void, std::string> save_registrations(const fs::path& connections, const Configuration& configuration) {
    return write_file_atomically(registrations_path(connections), records::write_registrations_config(configuration));
}

std::expected<void, std::string> add_registration(const fs::path& connections, Configuration& loaded,
                                                  const Registration& registration) {
    if (loaded.registrations.size() >= max_registrations ||
        find_registration(loaded.registrations, registration.home_instance_id))
        return std::unexpected(std::string(registration_taken));
    Configuration copy = loaded;
    // Pairing with a home lifts its block, in the same save that adds the registration; erasing a
    // home that is not blocked does nothing.
    copy.auto_pair_blocked.erase(registration.home_instance_id);
    copy.registrations.push_back(registration);
    if (auto saved = save_registrations(connections, copy); !saved) return saved;
    loaded = std::move(copy);
    return {};
}

std::expected<Registration, std::string> disable_registration(const fs::path& connections, Configuration& loaded,
                                                              std::string_view home_instance_id) {
    Configuration copy = loaded;
    const auto found = std::find_if(copy.registrations.begin(), copy.registrations.end(),
                                    [&](const Registration& r) { return r.home_instance_id == home_instance_id; });
    if (found == copy.registrations.end()) return std::unexpected(std::string(no_such_registration));
    found->enabled = false;
    // Copied out because the configuration it sits in is moved into loaded below. Disabling an
    // already disabled registration succeeds too, which lets a removal be repeated.
    Registration disabled = *found;
    if (auto saved = save_registrations(connections, copy); !saved) return std::unexpected(saved.error());
    loaded = std::move(copy);
    return disabled;
}

std::expected<void, std::string> block_auto_pair(const fs::path& connections, Configuration& loaded,
                                                 std::string_view home_instance_id, std::string_view reason) {
    if (!is_hex32(home_instance_id) || !valid_block_reason(reason)) return std::unexpected(std::string(blocked_unusable));
    const std::string home(home_instance_id);
    // A full list still accepts a new reason for a home already on it: with 256 entries, a known
    // home is overwritten and the count stays 256, while a new one is refused.
    if (loaded.auto_pair_blocked.size() >= max_blocked_homes && !loaded.auto_pair_blocked.contains(home))
        return std::unexpected(std::string(blocked_unusable));
    Configuration copy = loaded;
    copy.auto_pair_blocked[home] = std::string(reason);
    if (auto saved = save_registrations(connections, copy); !saved) return saved;
    loaded = std::move(copy);
    return {};
}

std::expected<void, std::string> remove_registration(const fs::path& connections, Configuration& loaded,
                                                     std::string_view home_instance_id, SecretStore& store,
                                                     std::map<std::string, ConnectorEntry>& running) {
    const std::string home(home_instance_id);
    // Tested before anything changes, so a full list refuses the removal with the registration,
    // connector and credential untouched.
    if (loaded.auto_pair_blocked.size() >= max_blocked_homes && !loaded.auto_pair_blocked.contains(home))
        return std::unexpected(std::string(blocked_list_full));
    // Kept even when the save below fails: the removal was asked for.
    loaded.auto_pair_blocked[home] = "removed";
    // This save writes the block and the disabled flag together, before the connector is stopped.
    // Each failure after it returns with the registration still present but disabled, so the
    // removal can be asked for again.
    auto disabled = disable_registration(connections, loaded, home);
    if (!disabled) return std::unexpected(disabled.error());

    if (const auto entry = running.find(home); entry != running.end()) {
        entry->second.start_number = 0;
        entry->second.status = ConnectorStatus::revoked;
        clear_share_generations(entry->second);
        if (auto child = std::move(entry->second.child)) {
            if (auto stopped = stop_connector_child(*child); !stopped) return stopped;
        }
    }
    // Deleted while the registration still exists, since its identity and storage are what locate
    // the credential; dropping the registration first would lose them if the deletion failed.
    if (auto deleted = delete_computer_credential(store, secrets_dir_of(connections), credential_identity(*disabled),
                                                  disabled->storage);
        !deleted)
        return deleted;

    // Copied only now, so that it carries the block and the disabled flag set above.
    Configuration copy = loaded;
    std::erase_if(copy.registrations, [&](const Registration& r) { return r.home_instance_id == home; });
    if (auto saved = save_registrations(connections, copy); !saved) return saved;
    loaded = std::move(copy);
    return {};
}

}  // namespace qm::connector
