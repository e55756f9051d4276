#pragma once
// Publishing the local backend as an HTTPS site of this device on the
// tailnet with the client's `serve` feature, and taking the site down.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "reach/tailscale_cli.h"
#include "records/value.h"

namespace qm::reach {

// Where the client sends the user to approve a change.
inline constexpr std::string_view tailscale_login_site = "https://login.tailscale.com/";

// Collected output of a publishing run is kept up to this many bytes (plus
// the line that crosses it); later lines are still looked at for an
// approval address.
inline constexpr std::size_t max_publish_output = 4096;
// A longer output line is cut to this many bytes.
inline constexpr std::size_t max_publish_line = 64 * 1024;

// Why publishing failed.
struct ServeError {
    enum class Kind {
        https,          // HTTPS or certificates refused, approval not given, or out of time
        serve,          // could not start or poll the client, both ports taken, or an unknown failure
        not_connected,  // no client, no status, or no usable device name
        stopped,        // the stop check asked to stop while the client ran
    };
    Kind kind = Kind::serve;
    std::optional<std::string> url;  // https: the approval address, when one was seen
    bool app = false;                // not_connected: whether the app folder exists
    friend bool operator==(const ServeError&, const ServeError&) = default;
};

// "https://<name>", with ":<port>" for any port but 443.
std::string public_serve_url(std::string_view dns_name, std::uint16_t port);

// The first white-space separated word that begins with the login site's
// address, without trailing ",", "." and ")"; none when there is no such word.
std::optional<std::string> find_approval_url(std::string_view text);

// The HTTPS port to publish on, from the `serve status --json` document
// (none: unreadable): 443 when it is free or already forwards only to
// `target`, else 8443 on the same terms, else none (both taken).
std::optional<std::uint16_t> choose_https_port(const std::optional<records::Value>& serve_status,
                                               std::string_view dns_name, std::string_view target);

// Publishes http://127.0.0.1:<port> and answers the site's public address.
// `approve` is called once, on the caller's thread, with the first approval
// address the client prints; `stop` is asked on every pass and ends the run.
// Blocks until the client ends, its time limit passes, or `stop` answers true.
std::expected<std::string, ServeError> enable_tailscale_serve(const TailscaleAccess& access, std::uint16_t port,
                                                              const std::function<void(const std::string&)>& approve,
                                                              const StopCheck& stop);

// The HTTPS port named by a saved public address: the number after its last
// ":", else 443.
std::uint16_t https_port_of(std::string_view public_url);

// Takes the site on `https_port` down (`serve --https=<port> off`); the
// outcome is not looked at.
void disable_tailscale_serve(const TailscaleAccess& access, std::uint16_t https_port);

// A port number as the text after the last ":" of `text` (all of it without
// a ":"): an optional "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> port_after_last_colon(std::string_view text);

}  // namespace qm::reach
