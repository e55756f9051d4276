#pragma once
// Turning reach on and off: publishing the local home on the tailnet, keeping
// its public address in public-url and local-server.json, and restarting the
// backend so it learns the address; or the reverse.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "reach/reach_host.h"
#include "reach/serve_publish.h"
#include "reach/tailscale_cli.h"

namespace qm::reach {

// The answer of a reach run: {"ok": true, "url": ...} or {"ok": false,
// "problem": {"reason": ..., "url"/"app"?}}; a generic object, so its keys
// come out in ascending order.
using ReachResult = nlohmann::json;

// {"ok": false, "problem": problem}.
ReachResult reach_failure(nlohmann::json problem);
// The problem object of a publishing failure.
nlohmann::json serve_error_problem(const ServeError& error);

// Holds a busy flag (false when free) for one reach run and frees it when
// dropped, on every path out.
class ReachClaim {
public:
    // The claim, or none when the flag is already held.
    static std::optional<ReachClaim> take(std::atomic<bool>& busy);

    ReachClaim(ReachClaim&& other) noexcept : busy_(std::exchange(other.busy_, nullptr)) {}
    ReachClaim& operator=(ReachClaim&&) = delete;
    ~ReachClaim();

private:
    explicit ReachClaim(std::atomic<bool>& busy) : busy_(&busy) {}
    std::atomic<bool>* busy_;
};

// Writes the public address as the whole of <data>/public-url (through a
// temporary file renamed over it), or removes the file when there is none
// (a missing file is fine). The system's error text.
std::expected<void, std::string> store_public_url(const std::filesystem::path& data_dir,
                                                  const std::optional<std::string>& url);

// One reach run in either direction. Clears stop_reach first; the publishing
// run then ends early when it is set. Every failure is in the result.
ReachResult run_local_server_reach(ReachHost& host, const TailscaleAccess& access, std::atomic<bool>& stop_reach,
                                   bool on);

}  // namespace qm::reach
