#pragma once
// The list of homes: adding and forgetting addresses, and what the
// application shows at start-up.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "records/place_records.h"

namespace qm::places {

inline constexpr std::size_t max_servers = 50;

// Normalises text, appends it unless present (at most 50 entries) and makes it current.
std::expected<void, std::string> add_server_to_list(records::ServerList& list, std::string_view text);

// Removes every entry equal to the normalised text, and the current server
// when it is that one; a text that does not normalise changes nothing.
void forget_server_in_list(records::ServerList& list, std::string_view text);

// Whether text is the public address of the installed local home.
bool is_local_server_url(const records::LocalState& state, std::string_view text);

struct StartupTarget {
    enum class Kind { local, remote, welcome };
    Kind kind = Kind::welcome;
    std::string remote;  // the address, for remote
    friend bool operator==(const StartupTarget&, const StartupTarget&) = default;
};

// Whether the saved wish is that the home runs: set up, asked to run, and
// not held, or held only until a time now past. now_ms: milliseconds since
// the Unix epoch (0 before it).
bool wished_to_run(const records::LocalState& state, std::uint64_t now_ms);

// Whether the home is set up and the saved wish keeps it stopped (or held).
bool wish_keeps_stopped(const records::LocalState& state, std::uint64_t now_ms);

// now_ms: milliseconds since the Unix epoch (0 before it).
StartupTarget choose_startup_target(const records::ServerList& list, const records::LocalState& state,
                                    std::uint64_t now_ms);

}  // namespace qm::places
