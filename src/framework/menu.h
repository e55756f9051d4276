#pragma once
// The application menu: submenus of items, separators, nested submenus and
// the framework's predefined items (quit, close window, editing commands...).
// Every window shows the menu set with App::set_menu(). Choosing an item with
// an id reaches the application's menu listener with that id; predefined items
// act by themselves and never reach the listener.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/config.h"

namespace qm::framework {

struct MenuItem {
    std::string id = {};
    std::string label = {};
    bool enabled = true;
};

struct MenuSeparator {};

enum class PredefinedAction {
    about,
    quit,
    close_window,
    minimize,
    maximize,
    fullscreen,
    undo,
    redo,
    cut,
    copy,
    paste,
    select_all,
};

struct PredefinedItem {
    PredefinedAction action = {};
    std::string label = {};
};

struct Submenu;
using MenuEntry = std::variant<MenuItem, MenuSeparator, PredefinedItem, Submenu>;

struct Submenu {
    std::string title = {};
    std::vector<MenuEntry> entries = {};
};

struct Menu {
    std::vector<Submenu> submenus = {};
};

// What the menu listener receives.
struct MenuEvent {
    std::string id = {};                  // the item id, compared whole by the listener
    std::optional<std::string> window = {};  // label of the window whose menu bar was used, when known
};

// The framework's default application menu: File (Close Window, Quit), Edit
// (Undo, Redo, Cut, Copy, Paste, Select All), View (Fullscreen), Window
// (Minimize, Maximize, Close Window) and Help (About <product>).
Menu default_app_menu(const AppConfig& config);

// Finds the item with this id (depth first); null when there is none.
const MenuItem* find_menu_item(const Menu& menu, const std::string& id);

}  // namespace qm::framework
