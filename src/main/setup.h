#pragma once
// The setup hook and the workspace menu: what the user sees first (the local
// home coming up, a remote home, or the welcome window), the menu that every
// window shows, and what each of its items does.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/menu.h"

namespace qm::main {

// The workspace submenu: "工作区" under the public identifier, "开发版" under
// any other; `update_capable` adds "检查更新…".
framework::Submenu workspace_menu(std::string_view identifier, bool update_capable);

// Whether this application is the update-capable build (public identifier,
// NSIS installer type): exactly when build_app registered UpdateGate.
bool is_update_capable_app(const framework::App& app);

// Runs once on the main thread when the event loop is ready; an error ends
// the process.
std::expected<void, std::string> setup_app(framework::App& app);

// The menu listener: each workspace item's action; unknown ids are ignored.
// Failures go to standard error only.
void handle_app_menu_event(const framework::App& app, const framework::MenuEvent& event);

}  // namespace qm::main
