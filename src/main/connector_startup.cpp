/*
 * Forwards both calls unchanged to the connector, so the callers in this namespace need only this
 * room's header.
 */
#include "main/connector_startup.h"

#include "connector/computers_window.h"
#include "connector/startup.h"

namespace qm::main {

void spawn_connector_startup(const framework::App& app) { connector::spawn_connector_startup(app); }

std::expected<void, std::string> open_computers_window(const framework::App& app) {
    return connector::open_computers_window(app);
}

}  // namespace qm::main
