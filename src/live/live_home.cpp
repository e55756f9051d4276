/*
 * Points the live window at a home given by address. Everything that can refuse the input runs
 * first; then the shared LiveAddress is changed, the capability is added and the window is posted,
 * in that order.
 */
#include "live/live_home.h"

#include "live/live_address.h"
#include "live/live_session.h"
#include "net/server_url.h"
#include "net/url.h"

namespace qm::live {

namespace {

constexpr std::size_t longest_page_path = 512;

bool is_ascii_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::expected<std::string, std::string> check_page_path(const std::optional<std::string>& page) {
    // An absent page and an empty one differ: the first means the root, the second is refused
    // below.
    if (!page) return std::string("/");
    const std::string& p = *page;
    // The page is appended directly to the origin, so without the leading slash its text could run
    // on into the host or port. The length is in bytes: 512 pass, 513 do not.
    const bool refused = p.empty() || p.front() != '/' || p.starts_with("//") ||
                         p.find_first_of("\n\r\\") != std::string::npos || p.size() > longest_page_path;
    if (refused) return std::unexpected(std::string(bad_page_path));
    return p;
}

std::string remote_live_capability_id(std::string_view normalized_url) {
    std::string id = "dev-live-";
    for (std::size_t i = 0; i < normalized_url.size(); ++i) {
        const auto c = static_cast<unsigned char>(normalized_url[i]);
        if (is_ascii_alnum(c)) {
            id.push_back(static_cast<char>(c));
        } else {
            id.push_back('-');
            // The continuation bytes of a multi-byte character add nothing more.
            while (c >= 0x80 && i + 1 < normalized_url.size() &&
                   (static_cast<unsigned char>(normalized_url[i + 1]) & 0xC0) == 0x80)
                ++i;
        }
    }
    return id;
}

std::expected<void, std::string> show_live_address(const framework::App& app, std::string_view server,
                                                   const std::optional<std::string>& page) {
    const auto normal = net::normalize_server_url(server);
    if (!normal) return std::unexpected(std::string(https_only));
    const auto path = check_page_path(page);
    if (!path) return std::unexpected(path.error());
    const auto target = net::Url::parse(*normal + *path);
    if (!target) return std::unexpected(std::string(bad_address));

    // Port 0 also makes the authorization poller of an earlier local session stop, as it no longer
    // finds its own port here.
    live_address_set(app.state<LiveAddress>(), *normal, 0);
    const framework::Capability grant = live_window_capability(*normal, remote_live_capability_id(*normal));
    if (auto added = app.add_capability(grant); !added) return added;
    return post_open_live_window(app, *target);
}

}  // namespace qm::live
