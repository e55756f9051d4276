/*
 * Builds the default menu as a tree of plain values and finds application items in any menu by id.
 * The search starts at the top-level submenus and recurses through nested ones, handing back a
 * pointer into the caller's own tree, valid only while that tree is unchanged. The default menu
 * holds just predefined items and separators, so a lookup in it gives null for every id.
 */
#include "framework/menu.h"

namespace qm::framework {

Menu default_app_menu(const AppConfig& config) {
    using A = PredefinedAction;
    Menu menu;
    menu.submenus.push_back({"File", {PredefinedItem{A::close_window, "Close Window"}, MenuSeparator{},
                                      PredefinedItem{A::quit, "Quit"}}});
    menu.submenus.push_back({"Edit",
                             {PredefinedItem{A::undo, "Undo"}, PredefinedItem{A::redo, "Redo"}, MenuSeparator{},
                              PredefinedItem{A::cut, "Cut"}, PredefinedItem{A::copy, "Copy"},
                              PredefinedItem{A::paste, "Paste"}, MenuSeparator{},
                              PredefinedItem{A::select_all, "Select All"}}});
    menu.submenus.push_back({"View", {PredefinedItem{A::fullscreen, "Toggle Full Screen"}}});
    menu.submenus.push_back({"Window", {PredefinedItem{A::minimize, "Minimize"}, PredefinedItem{A::maximize, "Maximize"},
                                        MenuSeparator{}, PredefinedItem{A::close_window, "Close Window"}}});
    menu.submenus.push_back({"Help", {PredefinedItem{A::about, "About " + config.product_name}}});
    return menu;
}

namespace {

// Descends into a nested submenu before its later siblings, so with a duplicate id the first in
// menu order wins. Separators and predefined items match neither branch and are passed over; a
// disabled item is still found.
const MenuItem* find_in(const std::vector<MenuEntry>& entries, const std::string& id) {
    for (const auto& entry : entries) {
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            if (item->id == id) return item;
        } else if (const auto* sub = std::get_if<Submenu>(&entry)) {
            if (const auto* found = find_in(sub->entries, id)) return found;
        }
    }
    return nullptr;
}

}  // namespace

const MenuItem* find_menu_item(const Menu& menu, const std::string& id) {
    for (const auto& sub : menu.submenus)
        if (const auto* found = find_in(sub.entries, id)) return found;
    return nullptr;
}

}  // namespace qm::framework
