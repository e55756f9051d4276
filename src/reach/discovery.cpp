/*
 * Builds the list of home addresses to offer from the saved local state and the Tailscale client's
 * status JSON. The status goes from discover_tailnet to parse_tailscale_status, which passes each
 * peer through tailscale_node_from_json. A failed lookup or an absent field leads to fewer
 * addresses, not to an error.
 */
#include "reach/discovery.h"

#include <algorithm>

#include "platform/text.h"
#include "reach/tailscale_status.h"

namespace qm::reach {

namespace {

// The hyphen is required for longer names: "quillmar-2" matches, "quillmar2" does not.
bool is_home_host_name(std::string_view host) {
    const std::string lower = platform::ascii_lowercase(host);
    return lower == "quillmar" || lower.starts_with("quillmar-");
}

// Null covers both a missing member and one that is not a string. The pointer refers into object,
// so it must not outlive it.
const std::string* text_member(const records::Value& object, std::string_view key) {
    const auto* value = object.find(key);
    return value && value->is_string() ? &value->as_string() : nullptr;
}

}  // namespace

std::optional<std::string> tailscale_node_from_json(const records::Value& node, std::string_view own_name) {
    const auto* online = node.find("Online");
    if (!online || !online->is_bool() || !online->as_bool()) return std::nullopt;
    const auto* host = text_member(node, "HostName");
    if (!host || !is_home_host_name(*host)) return std::nullopt;
    const auto* dns = text_member(node, "DNSName");
    if (!dns) return std::nullopt;
    // The comparison with own_name is exact, so the caller must pass that name without trailing
    // dots too.
    const std::string_view name = trim_trailing_dots(*dns);
    if (!is_valid_dns_name(name) || name == own_name) return std::nullopt;
    return std::string(name);
}

std::vector<std::string> parse_tailscale_status(const records::Value& status) {
    const auto* self = status.find("Self");
    const auto* own_text = self ? text_member(*self, "DNSName") : nullptr;
    // Trimmed like the names it is compared with; otherwise this device could be listed as one of
    // its own peers.
    const std::string own_name(own_text ? trim_trailing_dots(*own_text) : std::string_view());

    std::vector<std::string> addresses;
    const auto* tailnet = status.find("CurrentTailnet");
    if (const auto* suffix = tailnet ? text_member(*tailnet, "MagicDNSSuffix") : nullptr) {
        // A suffix of "a.b." gives the name "quillmar.a.b". It is built from the suffix alone,
        // without looking for an online peer of that name.
        const std::string name = "quillmar." + std::string(trim_trailing_dots(*suffix));
        if (is_valid_dns_name(name) && name != own_name) addresses.push_back("https://" + name);
    }

    const auto* peers = status.find("Peer");
    if (peers && peers->is_object()) {
        std::vector<std::string> names;
        for (const auto& peer : peers->as_object()) {
            if (auto name = tailscale_node_from_json(peer.value, own_name)) names.push_back(std::move(*name));
        }
        // Sorting before the cut makes the choice independent of the order in the document: of
        // seven names, the last two alphabetically are dropped.
        std::sort(names.begin(), names.end());
        // The peers are chosen before repeats are dropped, so a peer carrying
        // the suffix entry's name costs one of the five places.
        if (names.size() > max_discovered_peers) names.resize(max_discovered_peers);
        for (const auto& name : names) {
            std::string address = "https://" + name;
            // Catches repeats among the peers as well as the suffix entry, so at most six
            // addresses come back.
            if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
                addresses.push_back(std::move(address));
        }
    }
    return addresses;
}

std::optional<std::string> discover_here(places::HomePhase phase,
                                         const std::expected<places::AppDirs, std::string>& dirs) {
    // The test of dirs must precede the dereference below; in any phase but running, the state
    // files are not read at all.
    if (phase != places::HomePhase::running || !dirs) return std::nullopt;
    return places::load_local_state(dirs->state, dirs->data).url;
}

std::vector<std::string> discover_tailnet(const TailscaleAccess& access) {
    const auto status = tailscale_status_json(access);
    if (!status) return {};
    return parse_tailscale_status(*status);
}

std::vector<records::DiscoveredServer> discovered_servers(const std::optional<std::string>& here,
                                                          const std::optional<std::vector<std::string>>& tailnet) {
    std::vector<records::DiscoveredServer> servers;
    if (here) servers.push_back({.server = *here, .where = records::ServerWhere::here});
    // An unfinished lookup and one that found nothing give the same reply here.
    if (tailnet) {
        for (const auto& address : *tailnet)
            servers.push_back({.server = address, .where = records::ServerWhere::tailnet});
    }
    return servers;
}

}  // namespace qm::reach
