#pragma once
// The Tailscale client's state, as the local server status needs it for a
// home shared on the tailnet ("tailnetDown"). The reach room, which talks to
// the client, sits above this one: it fills the query in while the
// application is built (build_app registers TailnetState as a managed state).
// Without a query the tailnet counts as not up.

#include <functional>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace qm::shell {

class TailnetState {
public:
    // The client's state view: {"state": "on" | "off" | "missing", ...}.
    using Query = std::function<nlohmann::json()>;

    void set_query(Query query);
    // The view, or none while no query is filled in.
    std::optional<nlohmann::json> ask() const;

private:
    mutable std::mutex m_;
    Query query_;
};

}  // namespace qm::shell
