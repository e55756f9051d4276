#pragma once
// Recording the local home as running once its backend answered its health
// check: its address goes into local-server.json and servers.json, the phase
// becomes "running", and the running listeners learn the port.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "framework/app.h"
#include "places/home_phase.h"

namespace qm::bring_up {

// Called by the bring-up after the health check, before the child is stored.
// The address "http://127.0.0.1:<port>" replaces the previous local address
// in the server list and becomes current unless a remote home is current;
// local-server.json gets it as url with installed true; then the phase
// "running" is reported, then the port to the running listeners. Errors: the
// folder, list ("列表里的服务太多了，先移除一些") and save texts; nothing is
// reported then.
//
// With a generation, the record is made only while that generation is still
// the home's current one (asked under the state-file lock, which the verbs
// that change the home's wish take too); otherwise nothing is saved or
// reported and the answer is false.
// Why the record could not be made: the state files kept locked by another
// program, their lock file unusable, the configuration folder's disk
// read-only or full, or anything else; and the sentence.
struct RecordFailure {
    places::HomeFailure why = places::HomeFailure::record;
    std::string text;
    bool operator==(const RecordFailure&) const = default;
};
std::expected<bool, RecordFailure> record_local_server_running(const framework::App& app, std::uint16_t port,
                                                               std::optional<std::uint64_t> generation = std::nullopt);

}  // namespace qm::bring_up
