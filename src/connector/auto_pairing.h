#pragma once
// Automatic pairing with the local home this application has just started:
// the backend's one-time launch ticket stands in for the pairing code. Every
// outcome is decided once per backend launch, and every failure after the
// request was sent leaves the home blocked in registrations.json (written
// before the request leaves), so a later start never registers it again
// behind the person's back.

#include <filesystem>

#include "framework/app.h"

namespace qm::connector {

// Runs inside the connector start-up, with the operation lock held and the
// registrations loaded. Its outcome is the recorded automatic-pairing status,
// block records and possibly a new registration with its credential.
void auto_pair_local(const framework::App& app, const std::filesystem::path& connections);

}  // namespace qm::connector
