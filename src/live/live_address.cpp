/*
 * Keeps the record of the home being shown and answers whether an address belongs to it. Writers
 * replace URL and port under one lock, so no reader sees one home's URL stored with another's
 * port. The checks below compare normalised text with that record.
 */
#include "live/live_address.h"

#include "net/server_url.h"

namespace qm::live {

void live_address_set(const LiveAddress& live, std::string_view url, std::uint16_t port) {
    auto fields = live.handle->lock();
    if (fields.poisoned()) return;
    fields->url = std::string(url);
    fields->port = port;
}

void live_address_set_local(const LiveAddress& live, std::uint16_t port) {
    live_address_set(live, net::local_origin(port), port);
}

std::uint16_t live_address_port(const LiveAddress& live) {
    auto fields = live.handle->lock();
    return fields.poisoned() ? 0 : fields->port;
}

std::string live_address_url(const LiveAddress& live) {
    auto fields = live.handle->lock();
    return fields.poisoned() ? std::string() : fields->url;
}

bool is_live_address_url(const LiveAddress& live, const net::Url& address) {
    // Works on a copy, so the lock is already released while the address is normalised.
    const std::string url = live_address_url(live);
    if (url.empty()) return false;
    if (!address.username.empty() || !address.password.empty()) return false;
    const auto normalized = net::normalize_server_url(address.href());
    return normalized && *normalized == url;
}

bool is_local_live_url(std::string_view page, std::string_view live_address, std::string_view local_origin) {
    if (!net::has_loopback_http_prefix(local_origin)) return false;
    // With no home shown the live address is empty and cannot equal an origin that passed the
    // prefix test.
    if (live_address != local_origin) return false;
    const auto normalized = net::normalize_server_url(page);
    return normalized && *normalized == local_origin;
}

}  // namespace qm::live
