/*
 * Reads and writes the records about where homes are. Two of them, the local state and the server
 * list, are parsed from file text and written back as pretty text through the same table, so both
 * directions share one set of keys. The install choice is only read, from call arguments, and
 * discovered homes are written one by one into a compact array.
 */
#include "records/place_records.h"

namespace qm::records {

// Every row is defaulted, so a file that lacks keys still reads: "{}" gives installed false and
// nightly true, as the struct's initializers say.
const RecordTable<LocalState>& RecordTraits<LocalState>::table() {
    using P = Presence;
    static const RecordTable<LocalState> table{
        "LocalState",
        false,
        {
            field<&LocalState::installed>("installed", P::defaulted),
            field<&LocalState::run>("run", P::defaulted),
            field<&LocalState::held>("held", P::defaulted),
            field<&LocalState::held_until>("heldUntil", P::defaulted),
            field<&LocalState::url>("url", P::defaulted),
            field<&LocalState::nightly>("nightly", P::defaulted),
            field<&LocalState::copy_to>("copyTo", P::defaulted),
            field<&LocalState::erased>("erased", P::defaulted),
            field<&LocalState::owner_name>("ownerName", P::defaulted),
            field<&LocalState::owner_email>("ownerEmail", P::defaulted),
            field<&LocalState::public_url>("publicUrl", P::defaulted),
            field<&LocalState::reach_port>("reachPort", P::defaulted),
        },
    };
    return table;
}

// The file and the reply of servers_get both use this table, so renaming a key changes the stored
// format and the reply together.
const RecordTable<ServerList>& RecordTraits<ServerList>::table() {
    static const RecordTable<ServerList> table{
        "ServerList",
        false,
        {
            field<&ServerList::current>("current", Presence::optional),
            field<&ServerList::servers>("servers", Presence::required),
        },
    };
    return table;
}

const RecordTable<LocalChoice>& RecordTraits<LocalChoice>::table() {
    static const RecordTable<LocalChoice> table{
        "LocalChoice",
        false,
        {
            field<&LocalChoice::reach>("reach", Presence::defaulted),
            field<&LocalChoice::name>("name", Presence::defaulted),
            field<&LocalChoice::email>("email", Presence::defaulted),
        },
    };
    return table;
}

// The value of where is written as its word from EnumWords, so ServerWhere::tailnet becomes
// "tailnet"; the words must stay in the enum's order.
const RecordTable<DiscoveredServer>& RecordTraits<DiscoveredServer>::table() {
    static const RecordTable<DiscoveredServer> table{
        "DiscoveredServer",
        false,
        {
            field<&DiscoveredServer::server>("server", Presence::required),
            field<&DiscoveredServer::where>("where", Presence::required),
        },
    };
    return table;
}

std::expected<LocalState, std::string> parse_local_state(std::string_view text) {
    return read_record_text<LocalState>(text);
}

std::expected<ServerList, std::string> parse_server_list(std::string_view text) {
    return read_record_text<ServerList>(text);
}

std::string local_state_file_text(const LocalState& state) { return record_text(state, Layout::pretty); }

std::string server_list_file_text(const ServerList& list) { return record_text(list, Layout::pretty); }

// The same members and keys as server_list_file_text; the layout alone differs.
std::string server_list_to_json(const ServerList& list) { return record_text(list); }

// The first name is the command the arguments belong to, the last the argument to read from them.
std::expected<LocalChoice, std::string> local_choice_arg(const CallArgs& args) {
    return read_arg<LocalChoice>("local_server_install", args, "choice");
}

void write_discovered_server(JsonWriter& w, const DiscoveredServer& hit) { Codec<DiscoveredServer>::write(w, hit); }

std::string discover_hits_json(const std::vector<DiscoveredServer>& hits) {
    std::string out;
    // The writer appends to out, so the array has to be closed before out is returned.
    JsonWriter w(out);
    w.begin_array();
    // Keeps the order of hits and does not drop repeats: a server found both here and on the
    // tailnet gives two objects.
    for (const auto& hit : hits) write_discovered_server(w, hit);
    w.end_array();
    return out;
}

}  // namespace qm::records
