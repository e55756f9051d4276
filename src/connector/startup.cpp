/*
 * Brings up the connectors on a manager thread: it pairs with the local home, then tries to start
 * a child for each enabled registration and marks those that fail. The operation lock is held
 * throughout, as start_connector requires.
 */
#include "connector/startup.h"

#include "connector/auto_pairing.h"
#include "connector/connector_manager.h"
#include "connector/connector_runtime.h"
#include "connector/registrations.h"
#include "connector/supervision.h"

namespace qm::connector {

void spawn_connector_startup(const framework::App& app) {
    spawn_manager_thread(manager_of(app), [app] { start_connectors(app); });
}

void start_connectors(const framework::App& app) {
    auto& manager = app.state<ConnectorManager>();
    auto operation = manager.operation.lock();
    if (operation.poisoned() || manager.exiting.load()) return;
    const auto connections = loaded_connections(app);
    if (!connections) return;
    auto_pair_local(app, *connections);
    const auto runtime = locate_connector_runtime(app);

    // Copied after the pairing, so that changes it made are seen, and used without the state lock,
    // which start_connector takes itself.
    std::vector<records::Registration> registrations;
    {
        auto state = manager.state.lock();
        if (!state.poisoned() && state->configuration) registrations = state->configuration->registrations;
    }
    for (const auto& registration : registrations) {
        if (!registration.enabled) continue;
        // With no runtime, each enabled registration is marked. An entry that already has a child
        // counts as started, so a repeated start-up leaves it running.
        if (runtime && start_connector(app, registration, *runtime, *connections)) continue;
        mark_registration_error(manager, registration.home_instance_id);
    }
}

}  // namespace qm::connector
