#pragma once
// The rollout stand-in on loopback over TLS, reached under the program's
// rollout host through a connect-to route and a CA made for the test.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gray_update/rollout_client.h"
#include "net/https_client.h"
#include "net/standin_process.h"
#include "places/temp_dir.h"

namespace qm::gray_update::testing {

using nlohmann::json;
using qm::testing::StandIn;
using qm::testing::TempDir;
using qm::testing::TestCa;

inline const std::string api = "/api/desktop-rollout";

// A route of the scenario: one answer, or answers in turn.
inline json route(const std::string& method, const std::string& path, json answer) {
    json r = {{"method", method}, {"path", path}};
    if (answer.is_array()) {
        r["responses"] = std::move(answer);
    } else {
        r["response"] = std::move(answer);
    }
    return r;
}

inline json token_answer(int status, const std::string& token) { return {{"status", status}, {"json", {{"token", token}}}}; }

class RolloutStandIn {
public:
    // `also_serves`: other hosts the program asks (the stable channel's
    // endpoints) that this stand-in answers too, so that one test CA covers
    // every host and nothing leaves the machine.
    explicit RolloutStandIn(const TempDir& temp, const std::vector<std::string>& also_serves = {})
        : ca_(temp / "ca", hosts(also_serves), {}),
          service_("rollout-service", temp / "rollout.json", ca_.dir(), temp / "rollout.log"),
          transport_(net::TestTransport{ca_.ca_file(), routes(also_serves, service_.port())}) {}

    // Replaces the routes; anything else answers 404.
    void script(json routes) const { service_.script({{"routes", std::move(routes)}}); }
    std::vector<json> requests() const { return service_.requests(); }
    void clear_log() const { service_.clear_log(); }
    std::uint16_t port() const { return service_.port(); }
    const TestCa& ca() const { return ca_; }
    // What an application or a client is given to reach this stand-in.
    const net::TestTransport& transport() const { return transport_; }

private:
    static std::vector<std::string> hosts(const std::vector<std::string>& also_serves) {
        std::vector<std::string> names{std::string(rollout_host)};
        names.insert(names.end(), also_serves.begin(), also_serves.end());
        return names;
    }
    static std::vector<net::ConnectRoute> routes(const std::vector<std::string>& also_serves, std::uint16_t port) {
        std::vector<net::ConnectRoute> out;
        for (const auto& host : hosts(also_serves)) out.push_back({host, 443, port});
        return out;
    }

    TestCa ca_;
    StandIn service_;
    net::TestTransport transport_;
};

}  // namespace qm::gray_update::testing
