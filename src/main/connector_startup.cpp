#include "main/connector_startup.h"

#include "live/app_windows.h"

namespace qm::main {

void spawn_connector_startup(const framework::App&) {}

std::expected<void, std::string> open_computers_window(const framework::App& app) {
    if (!live::build_app_window(app, "computers", "computers.html", "连接的电脑", 760, 760))
        return std::unexpected("无法打开电脑设置");
    return {};
}

}  // namespace qm::main
