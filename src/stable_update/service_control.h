#pragma once
// What installing an update needs of the rooms above this one: the bring-up
// lock it must not overlap with, the port of the home in the live window,
// and the two starts that bring back what was stopped for a failed
// installer. Start-up registers it with UpdateGate, in an update-capable
// build only, and fills every member.

#include <cstdint>
#include <functional>
#include <memory>

#include "framework/app.h"

namespace qm::stable_update {

struct ServiceControl {
    // Takes the bring-up lock without waiting: a hold that releases it when
    // dropped, or null while a bring-up holds it or after one failed holding it.
    std::function<std::shared_ptr<void>(const framework::App& app)> try_hold_connection_gate;
    // The port of the home the live window shows; 0 when none.
    std::function<std::uint16_t(const framework::App& app)> live_address_port;
    // Starts the connectors of the enabled pairings on a thread of their own.
    std::function<void(const framework::App& app)> spawn_connector_startup;
    // Brings the local backend up on a thread of its own; with open_live the
    // live window shows its home afterwards.
    std::function<void(const framework::App& app, bool open_live)> spawn_backend_thread;
};

}  // namespace qm::stable_update
