/*
 * Turns the client's status document into a device name and a small state view. The calls build on
 * one another: tailnet_down asks for the view, the view runs the client and reads the name, and
 * the name counts only while the client says it is running. A run or a document that fails on the
 * way becomes an empty result, which the view shows as off.
 */
#include "reach/tailscale_status.h"

#include "platform/text.h"
#include "records/json_reader.h"

namespace qm::reach {

namespace {

bool is_dns_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-') return false;
    for (const char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

const records::Value* member(const records::Value& object, std::string_view key) { return object.find(key); }

}  // namespace

bool is_valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (;;) {
        const auto dot = name.find('.');
        // For the last label `dot` is npos and substr takes all that is left. "a..b" fails on the
        // empty label in the middle and "a." on the empty one after the dot, so trailing dots must
        // be trimmed before this check.
        if (!is_dns_label(name.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

std::string_view trim_trailing_dots(std::string_view name) {
    while (name.ends_with('.')) name.remove_suffix(1);
    return name;
}

std::optional<records::Value> tailscale_status_json(const TailscaleAccess& access, const StopCheck& stop) {
    const auto run = run_tailscale_cli(access, {"status", "--json"}, access.timings.status_limit, stop);
    if (!run) return std::nullopt;
    auto document = records::read_generic(run->output);
    if (!document) return std::nullopt;
    return std::move(*document);
}

std::optional<std::string> tailscale_device_name(const records::Value& status) {
    const auto* state = member(status, "BackendState");
    if (!state || !state->is_string() || state->as_string() != "Running") return std::nullopt;
    const auto* self = member(status, "Self");
    const auto* name = self ? member(*self, "DNSName") : nullptr;
    if (!name || !name->is_string()) return std::nullopt;
    // "My-Mac.Example." becomes "my-mac.example".
    std::string device = platform::ascii_lowercase(trim_trailing_dots(name->as_string()));
    if (!is_valid_dns_name(device)) return std::nullopt;
    return device;
}

nlohmann::json tailscale_state_view(const TailscaleAccess& access) {
    const bool app = tailscale_app_exists(access);
    if (!find_tailscale_cli(access)) {
        // The folder is there but no program was found, so the state is off rather than missing.
        if (app) return {{"app", true}, {"state", "off"}};
        return {{"state", "missing"}};
    }
    if (const auto status = tailscale_status_json(access)) {
        if (auto device = tailscale_device_name(*status)) return {{"device", *device}, {"state", "on"}};
    }
    return {{"app", app}, {"state", "off"}};
}

bool tailnet_down(const std::optional<std::string>& public_url, const TailscaleAccess& access) {
    if (!public_url) return false;
    const nlohmann::json view = tailscale_state_view(access);
    // Both "off" and "missing" count as down. With an address saved, a call may run the client and
    // block for about status_limit.
    return view.value("state", "") != "on";
}

}  // namespace qm::reach
