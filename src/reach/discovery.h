#pragma once
// The homes the user can add: the local home while it runs, then homes that
// share themselves on the user's tailnet.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "places/home_phase.h"
#include "places/state_files.h"
#include "reach/tailscale_cli.h"
#include "records/place_records.h"
#include "records/value.h"

namespace qm::reach {

// Peers listed at most, besides the entry named after the tailnet's suffix.
inline constexpr std::size_t max_discovered_peers = 5;

// A node's trailing-dot-free DNS name when it is online, its host name is a
// home's ("quillmar" or "quillmar-..." in any ASCII case), and the name is a
// DNS name other than `own_name`; none otherwise.
std::optional<std::string> tailscale_node_from_json(const records::Value& node, std::string_view own_name);

// The tailnet addresses of a status document: "https://quillmar.<suffix>"
// first (unless that is this device), then the first 5 home peers by name,
// each once.
std::vector<std::string> parse_tailscale_status(const records::Value& status);

// The local home's saved address while it runs; none in any other phase,
// without a saved address, or when the folders are unknown.
std::optional<std::string> discover_here(places::HomePhase phase,
                                         const std::expected<places::AppDirs, std::string>& dirs);

// Runs `status --json` and lists its addresses; none found when the client is
// missing, stopped, slow or unreadable.
std::vector<std::string> discover_tailnet(const TailscaleAccess& access);

// The discover reply: the "here" entry first, then the tailnet entries; none
// of those when the lookup did not finish (`tailnet` is none).
std::vector<records::DiscoveredServer> discovered_servers(const std::optional<std::string>& here,
                                                          const std::optional<std::vector<std::string>>& tailnet);

}  // namespace qm::reach
