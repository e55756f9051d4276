#pragma once
// Recognising what a long-running connector child reports: its connection
// status and the state of a preview run (browser or desktop). A report that
// is not recognised exactly is nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/connector_records.h"
#include "records/value.h"

namespace qm::connector {

// Where a running connector's connection to its home stands.
enum class ConnectorStatus { connecting, online, error, replaced, revoked, disconnected };

// The word a connector child reports and the computers window shows for `status`.
std::string_view connector_status_word(ConnectorStatus status);

struct PreviewReport {
    bool desktop = false;
    std::string generation;
    records::ShareState state = records::ShareState::idle;
    friend bool operator==(const PreviewReport&, const PreviewReport&) = default;
};

// {"type":"status","home_instance_id","connector_id","state"}, exactly these
// four keys, the identifiers the registration's, the state one of the six
// status words.
std::optional<ConnectorStatus> parse_status_message(const records::Value& value,
                                                    const records::Registration& registration);

// {"type":"browser_preview"|"desktop_preview","home_instance_id",
// "connector_id","generation","state"}, exactly five keys; "controlling" and
// "sharing_with_control" only from the desktop.
std::optional<PreviewReport> parse_preview_message(const records::Value& value,
                                                   const records::Registration& registration);

}  // namespace qm::connector
