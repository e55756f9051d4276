#pragma once
// The connector start-up: automatic pairing with the local home, then a
// connector child for every enabled registration. It runs on a thread of
// its own, started by the setup hook, after every successful bring-up of the
// local backend, and by the recovery of a failed installer launch.

#include "framework/app.h"

namespace qm::connector {

// Starts the start-up thread and returns at once.
void spawn_connector_startup(const framework::App& app);

// The start-up's body, under the operation lock; failures are not reported
// anywhere but as the entries' "error" status. Does nothing once the manager
// is exiting.
void start_connectors(const framework::App& app);

}  // namespace qm::connector
