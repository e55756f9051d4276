#pragma once
// registrations.json: this installation's identifier, its pairings with
// homes (at most 16) and the homes automatic pairing must leave alone (at
// most 256). Loaded once per process into the manager; every change is made
// on a copy, saved, and only then put in place.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector_manager.h"
#include "records/connector_records.h"

namespace qm::connector {

namespace fs = std::filesystem;

inline constexpr std::size_t registrations_file_cap = 65536;
inline constexpr std::size_t max_registrations = 16;
inline constexpr std::size_t max_blocked_homes = 256;

// Not empty once white space is trimmed, at most 64 characters (counted
// untrimmed), no character below U+0020 or from U+007F to U+009F.
bool valid_computer_name(std::string_view name);
// Identifiers and epochs are identifiers, the name valid, the origin already
// what the server address normaliser makes of it.
bool check_registrations(const records::Registration& registration);
// No home twice.
bool registration_ids_valid(const std::vector<records::Registration>& registrations);
// Whether some registration, enabled or not, is for the home.
bool find_registration(const std::vector<records::Registration>& registrations, std::string_view home_instance_id);

// Loads the file into the manager unless a configuration is loaded already.
// A missing file is created (fresh installation identifier, nothing else).
// The caller holds the operation lock; this takes the state lock.
std::expected<void, std::string> load_registrations(ConnectorManager& manager, const fs::path& connections);

// The connections folder with the registrations loaded: what every connector
// operation does first once it holds the operation lock.
std::expected<fs::path, std::string> loaded_connections(const framework::App& app);

std::expected<void, std::string> save_registrations(const fs::path& connections,
                                                    const records::Configuration& configuration);

// These change `loaded` (the manager's configuration, under the state lock)
// only after the changed copy was saved.
std::expected<void, std::string> add_registration(const fs::path& connections, records::Configuration& loaded,
                                                  const records::Registration& registration);
std::expected<records::Registration, std::string> disable_registration(const fs::path& connections,
                                                                       records::Configuration& loaded,
                                                                       std::string_view home_instance_id);
std::expected<void, std::string> block_auto_pair(const fs::path& connections, records::Configuration& loaded,
                                                 std::string_view home_instance_id, std::string_view reason);
// Blocks the home as "removed", disables and saves, stops its running
// connector, deletes its credential, then drops the registration and saves.
std::expected<void, std::string> remove_registration(const fs::path& connections, records::Configuration& loaded,
                                                     std::string_view home_instance_id, SecretStore& store,
                                                     std::map<std::string, ConnectorEntry>& running);

}  // namespace qm::connector
