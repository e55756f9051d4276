#pragma once
// The workspace menu, from one table of its items (as the command table is
// for the pages' commands): each row names an item's id, its label, the
// builds that show it and what it does. The submenu is built from the table
// and the menu listener finds each item's action in it, so an id is written
// in one place only.

#include <string_view>

#include "framework/app.h"
#include "framework/menu.h"

namespace qm::main {

// The workspace submenu: "工作区" under the public identifier, "开发版" under
// any other; `update_capable` adds "检查更新…".
framework::Submenu workspace_menu(std::string_view identifier, bool update_capable);

// The menu listener: the action of the item with exactly that id; unknown
// ids are ignored, and so are the development items and "检查更新…" in builds
// that do not show them. Failures go to standard error only.
void handle_app_menu_event(const framework::App& app, const framework::MenuEvent& event);

}  // namespace qm::main
