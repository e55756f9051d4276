#pragma once
// The long-running connector child of each enabled registration: its start
// with the connect request, and the supervisor thread that applies the
// child's status and preview reports to the home's running entry, handles a
// revocation by the home, and stops the child when the connection ends.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "connector/child_reports.h"
#include "connector/connector_manager.h"
#include "connector/connector_runtime.h"
#include "framework/app.h"
#include "records/connector_records.h"
#include "records/value.h"

namespace qm::connector {

namespace fs = std::filesystem;

// The connect request: the registration's texts, the credential as "token",
// "allow_loopback_http" from the origin check, "browser_preview" and
// "file_access" false.
records::Value connect_request(const records::Registration& registration, bool allow_loopback_http,
                               std::string_view credential);

// Starts the registration's child unless the manager is exiting, the
// registration is disabled, or its entry holds a child or is "replaced".
// The caller holds the operation lock. A start that raced with the stop of
// all connectors stops its new child under the state lock.
std::expected<void, std::string> start_connector(const framework::App& app, const records::Registration& registration,
                                                 const ConnectorRuntime& runtime, const fs::path& connections);

// Applies one preview report to the entry (while "online" only); whether it
// was accepted.
bool apply_preview_report(ConnectorEntry& entry, const PreviewReport& report);

}  // namespace qm::connector
