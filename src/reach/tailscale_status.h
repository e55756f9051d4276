#pragma once
// What the Tailscale client says about itself: the document of
// `status --json`, this device's name on the tailnet, and the short state
// view that the shell pages and the local server status show.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "reach/tailscale_cli.h"
#include "records/value.h"

namespace qm::reach {

// 1 to 253 bytes of labels split at "."; each label 1 to 63 bytes of ASCII
// letters, digits and "-", not beginning with "-".
bool is_valid_dns_name(std::string_view name);

// The name without its trailing dots.
std::string_view trim_trailing_dots(std::string_view name);

// The document printed for `status --json`, read whatever the exit code; none
// when the program is missing, fails to run in time, or prints anything but
// one JSON document (a warning on standard error included). `stop` may end
// the run early, which also gives none.
std::optional<records::Value> tailscale_status_json(const TailscaleAccess& access, const StopCheck& stop = {});

// This device's name, lower-case without trailing dots, while the client
// runs ("BackendState" is "Running") and its own name is a DNS name.
std::optional<std::string> tailscale_device_name(const records::Value& status);

// {"state": "missing"}, {"app": bool, "state": "off"} or
// {"device": name, "state": "on"}; runs the program when it is found.
nlohmann::json tailscale_state_view(const TailscaleAccess& access);

// The local server status's tailnetDown: false while no public address is
// saved (the client is not asked then); otherwise true unless the client
// reports itself on.
bool tailnet_down(const std::optional<std::string>& public_url, const TailscaleAccess& access);

}  // namespace qm::reach
