/*
 * Edits the list of servers and decides what opens at start-up. Addresses are compared in the form
 * net::normalize_server_url gives, so the entries and the current address must already be in it.
 * choose_startup_target joins the list with the saved local state through is_local_server_url and
 * wished_to_run.
 */
#include "places/server_list.h"

#include <algorithm>

#include "net/server_url.h"
#include "places/places_texts.h"

namespace qm::places {

std::expected<void, std::string> add_server_to_list(records::ServerList& list, std::string_view text) {
    auto address = net::normalize_server_url(text);
    if (!address) return std::unexpected(std::string(server_address_refused));
    if (std::find(list.servers.begin(), list.servers.end(), *address) == list.servers.end()) {
        // The cap holds for new addresses only: with 50 entries, a listed one can still become
        // current, while a 51st is refused and leaves current as it was.
        if (list.servers.size() >= max_servers) return std::unexpected(std::string(server_list_full));
        list.servers.push_back(*address);
    }
    list.current = std::move(*address);
    return {};
}

void forget_server_in_list(records::ServerList& list, std::string_view text) {
    auto address = net::normalize_server_url(text);
    if (!address) return;
    std::erase(list.servers, *address);
    if (list.current == *address) list.current.reset();
}

bool is_local_server_url(const records::LocalState& state, std::string_view text) {
    if (!state.installed || !state.public_url) return false;
    auto public_address = net::normalize_server_url(*state.public_url);
    auto given = net::normalize_server_url(text);
    return public_address && given && *public_address == *given;
}

StartupTarget choose_startup_target(const records::ServerList& list, const records::LocalState& state,
                                    std::uint64_t now_ms) {
    const auto welcome = StartupTarget{StartupTarget::Kind::welcome, {}};
    if (list.current) {
        const std::string& current = *list.current;
        const auto local = state.url ? net::normalize_server_url(*state.url) : std::nullopt;
        const bool is_local_home = (local && *local == current) || is_local_server_url(state, current);
        if (!is_local_home) {
            // A loopback address that is not the known home is never opened as remote; with a home
            // installed, the saved wish decides below.
            if (!net::has_loopback_http_prefix(current)) return StartupTarget{StartupTarget::Kind::remote, current};
            if (!state.installed) return welcome;
        }
    }
    if (wished_to_run(state, now_ms)) return StartupTarget{StartupTarget::Kind::local, {}};
    return welcome;
}

bool wished_to_run(const records::LocalState& state, std::uint64_t now_ms) {
    // A hold without an end time lasts until it is lifted; one with held_until 1000 still holds at
    // 999 and is over at 1000.
    const bool hold_over = !state.held || (state.held_until && now_ms >= *state.held_until);
    return state.installed && state.run && hold_over;
}

bool wish_keeps_stopped(const records::LocalState& state, std::uint64_t now_ms) {
    return state.installed && !wished_to_run(state, now_ms);
}

}  // namespace qm::places
