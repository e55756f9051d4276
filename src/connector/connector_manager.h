#pragma once
// The computer connector's application-wide state: the loaded registrations,
// the last automatic-pairing outcome, the pending pair previews and the
// running connector of each paired home, plus the exiting flag.
//
// Lock order: `operation` before `state`. A connector operation (start-up,
// pairing, removal, sharing, folder settings) holds `operation` from start to
// end; `state` is held only for short sections.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/poison_lock.h"
#include "records/connector_records.h"

namespace qm::connector {

// One surface (browser or desktop) of a running connector. Without a
// generation the record counts as idle wherever it is shown.
struct ShareRecord {
    std::optional<std::string> generation;  // the child's name for its current preview run
    std::uint8_t state = 0;                 // a ShareState number, 0 to 7
};

// The running connector of one home.
struct ConnectorEntry {
    std::string status;  // "connecting", "online", "error", "replaced", "revoked", "disconnected"
    ShareRecord browser_share = {};
    ShareRecord desktop_share = {};
    std::uint64_t start_number = 0;  // 0 after a failed start, a removal or a stop of all connectors
};

// A pair preview waiting for its confirmation.
struct PendingPreview {
    std::string origin;            // the normalised origin
    std::string home_instance_id;
    std::chrono::steady_clock::time_point deadline;
    bool allow_loopback_http = false;
};

struct ConnectorState {
    std::optional<records::Configuration> configuration;    // none until first loaded
    std::optional<records::AutoPairingStatus> auto_pairing;  // none until an automatic pairing ran
    std::map<std::string, PendingPreview> previews;          // by preview id
    std::map<std::string, ConnectorEntry> connectors;        // by home_instance_id
    std::uint64_t start_counter = 0;
};

struct ConnectorManager {
    platform::PoisonLock<ConnectorState> state;
    platform::PoisonLock<std::monostate> operation;
    std::atomic<bool> exiting{false};
};

// Stops every running connector, at exit and before an update installer runs:
// sets the exiting flag first (so no new connector starts), then, unless the
// state lock is poisoned, resets each entry's start number and marks it
// "disconnected" (a "replaced" entry keeps its status). Does not take the
// operation lock, so it never waits for a running operation.
void stop_all_connectors(ConnectorManager& manager);

}  // namespace qm::connector
