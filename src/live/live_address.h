#pragma once
// Which home the live window shows: its normalised origin and, for the local
// home, the backend's port. One shared handle to one lock; the live window's
// navigation guard keeps a copy of the handle, everyone else looks the state
// up by type. The lock is held only to copy or replace the two fields. A
// poisoned lock reads as an empty URL and port 0, and writes are skipped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/poison_lock.h"
#include "net/url.h"

namespace qm::live {

struct LiveAddressFields {
    std::string url;        // as normalize_server_url gives it; empty when no home is shown
    std::uint16_t port = 0; // the local backend's port; 0 for a remote home or none
};

struct LiveAddress {
    std::shared_ptr<platform::PoisonLock<LiveAddressFields>> handle =
        std::make_shared<platform::PoisonLock<LiveAddressFields>>();
    // Counts the live sessions of the local home. Each session's
    // authorization poller ends once a newer session has started, so a
    // restart on the same port does not leave two pollers behind.
    std::shared_ptr<std::atomic<std::uint64_t>> sessions = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Replaces both fields together.
void live_address_set(const LiveAddress& live, std::string_view url, std::uint16_t port);
// The local origin of the port ("http://127.0.0.1:" and the port) and the port.
void live_address_set_local(const LiveAddress& live, std::uint16_t port);
std::uint16_t live_address_port(const LiveAddress& live);
std::string live_address_url(const LiveAddress& live);

// Whether the address is on the origin of the home the live window shows:
// false when none is shown or the address carries a user name or password;
// otherwise its normalised form must equal the stored URL byte for byte (so
// any path, query or fragment on that origin passes).
bool is_live_address_url(const LiveAddress& live, const net::Url& address);

// Whether a page address belongs to the local home that the live window
// shows: the local origin must start with a loopback http prefix, the live
// address must equal it byte for byte (it is not normalised), and the page
// address, normalised, must equal it too.
bool is_local_live_url(std::string_view page, std::string_view live_address, std::string_view local_origin);

}  // namespace qm::live
