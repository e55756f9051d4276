#pragma once
// Where the user's homes are and how the local one stands: local-server.json,
// servers.json, the install choice and the discovered homes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/binding.h"
#include "records/call_args.h"

namespace qm::records {

// local-server.json. Every key may be absent; absent keys keep these defaults.
struct LocalState {
    bool installed = false;
    bool run = false;
    bool held = false;
    std::optional<std::uint64_t> held_until;  // ms since the Unix epoch; none: the hold has no end
    std::optional<std::string> url;
    bool nightly = true;
    std::optional<std::string> copy_to;
    std::optional<std::string> erased;
    std::optional<std::string> owner_name;
    std::optional<std::string> owner_email;
    std::optional<std::string> public_url;
    std::optional<std::uint16_t> reach_port;
    friend bool operator==(const LocalState&, const LocalState&) = default;
};

// servers.json and the reply of servers_get.
struct ServerList {
    std::optional<std::string> current;
    std::vector<std::string> servers;
    friend bool operator==(const ServerList&, const ServerList&) = default;
};

// The argument `choice` of local_server_install.
struct LocalChoice {
    bool reach = false;
    std::optional<std::string> name;
    std::optional<std::string> email;
    friend bool operator==(const LocalChoice&, const LocalChoice&) = default;
};

enum class ServerWhere { here, tailnet };
template <>
struct EnumWords<ServerWhere> {
    static constexpr std::array<std::string_view, 2> words{"here", "tailnet"};
};

// One home found by discover.
struct DiscoveredServer {
    std::string server;
    ServerWhere where = ServerWhere::here;
};

template <>
struct RecordTraits<LocalState> {
    static const RecordTable<LocalState>& table();
};
template <>
struct RecordTraits<ServerList> {
    static const RecordTable<ServerList>& table();
};
template <>
struct RecordTraits<LocalChoice> {
    static const RecordTable<LocalChoice>& table();
};
template <>
struct RecordTraits<DiscoveredServer> {
    static const RecordTable<DiscoveredServer>& table();
};

// Text of local-server.json / servers.json -> record, or a failure whose
// words no caller shows.
std::expected<LocalState, std::string> parse_local_state(std::string_view text);
std::expected<ServerList, std::string> parse_server_list(std::string_view text);

// The pretty file texts (no line feed after the closing brace).
std::string local_state_file_text(const LocalState& state);
std::string server_list_file_text(const ServerList& list);

// The compact reply of servers_get.
std::string server_list_to_json(const ServerList& list);

// The argument `choice` of local_server_install, or the refusal text.
std::expected<LocalChoice, std::string> local_choice_arg(const CallArgs& args);

// One discovered home as a compact object; discover_hits_json gives the
// reply of discover, "[]" when nothing was found.
void write_discovered_server(JsonWriter& w, const DiscoveredServer& hit);
std::string discover_hits_json(const std::vector<DiscoveredServer>& hits);

}  // namespace qm::records
