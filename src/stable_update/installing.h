#pragma once
// The last step of every update: a verified installer handed to the
// updater's installation, and what is stopped for it and brought back when
// the installer cannot be started.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "stable_update/stable_update_texts.h"
#include "updater/updater.h"

namespace qm::stable_update {

// Refuses a payload that is not a Windows executable ("MZ"), and refuses while
// a bring-up holds ConnectionGate or a local-server setup runs. Otherwise,
// holding the gate, tests the signature once more and installs: the
// updater's before-exit hook stops the services, the installer starts and
// the application exits with code 0. When the installer cannot be started,
// what the hook stopped is started again (after the gate is released) and
// launch_failed_text is the answer. Blocks: run it on the blocking pool.
std::expected<void, std::string> install_stable_update(const framework::App& app, const updater::Update& update,
                                                       std::string payload);

// The updater's before-exit hook: records in UpdateGate whether the backend
// ran and whether the live window showed it, then stops the home's services
// ("stopping": the connectors first) and the backend.
void stop_services_for_exit(const framework::App& app);

}  // namespace qm::stable_update
