/*
 * Turns a menu description into a tree of GTK widgets and carries out the predefined actions.
 * Building goes downwards: the bar appends one item per top submenu, and nested submenus recurse,
 * with the same callback and signal list handed to each level. A choice travels back through that
 * callback as an id or an action. Building never performs an action itself; whoever receives a
 * predefined choice has to pass it to the second half, along with the window it applies to.
 */
#include "framework/gtk/menu_bar.h"

#include "framework/gtk/web_window.h"

namespace qm::framework::gtk {

namespace {

// The handler holds its own copies of the callback and the choice, so the caller's arguments may
// go once this returns. Dropping the connection from `signals` leaves the item visible but without
// effect.
GtkWidget* item_choosing(const std::string& label, MenuChoice choice, const MenuChosen& chosen,
                         std::vector<SignalConnection>& signals) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    signals.push_back(connect_signal<void(GtkMenuItem*)>(
        item, "activate", [chosen, choice = std::move(choice)](GtkMenuItem*) { chosen(choice); }));
    return item;
}

// Returns the titled item, not the menu hanging from it, so the caller can append it to a bar or
// to another menu alike.
GtkWidget* build_submenu(const Submenu& sub, const MenuChosen& chosen, std::vector<SignalConnection>& signals) {
    GtkWidget* item = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : sub.entries) {
        GtkWidget* child = nullptr;
        if (const auto* it = std::get_if<MenuItem>(&entry)) {
            child = item_choosing(it->label, it->id, chosen, signals);
            // Only application items carry an enabled flag; predefined ones keep GTK's default and
            // can be chosen.
            gtk_widget_set_sensitive(child, it->enabled);
        } else if (const auto* p = std::get_if<PredefinedItem>(&entry)) {
            child = item_choosing(p->label, p->action, chosen, signals);
        } else if (std::holds_alternative<MenuSeparator>(entry)) {
            child = gtk_separator_menu_item_new();
        } else {
            // A submenu inside a submenu: File > Recent > a.txt takes two calls, the inner one
            // returning "Recent" as a child of File's menu.
            child = build_submenu(std::get<Submenu>(entry), chosen, signals);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), child);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    return item;
}

}  // namespace

GtkWidget* build_menu_bar(const Menu& menu, const MenuChosen& chosen, std::vector<SignalConnection>& signals) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& sub : menu.submenus) gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_submenu(sub, chosen, signals));
    return bar;
}

void perform_predefined(PredefinedAction action, WebWindow& window, EngineHost& host) {
    switch (action) {
        case PredefinedAction::quit: host.on_quit_requested(); break;
        case PredefinedAction::close_window: window.user_close(); break;
        case PredefinedAction::minimize: window.iconify(); break;
        case PredefinedAction::maximize: window.toggle_maximize(); break;
        case PredefinedAction::fullscreen: window.toggle_fullscreen(); break;
        case PredefinedAction::undo: window.view().run_editing_command(WEBKIT_EDITING_COMMAND_UNDO); break;
        case PredefinedAction::redo: window.view().run_editing_command(WEBKIT_EDITING_COMMAND_REDO); break;
        case PredefinedAction::cut: window.view().run_editing_command(WEBKIT_EDITING_COMMAND_CUT); break;
        case PredefinedAction::copy: window.view().run_editing_command(WEBKIT_EDITING_COMMAND_COPY); break;
        case PredefinedAction::paste: window.view().run_editing_command(WEBKIT_EDITING_COMMAND_PASTE); break;
        case PredefinedAction::select_all: window.view().run_editing_command(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case PredefinedAction::about: {
            const AppConfig& config = host.app_config();
            // The property list is name and value pairs, and the closing nullptr is what ends it.
            gtk_show_about_dialog(window.gtk_window(), "program-name", config.product_name.c_str(), "version",
                                  config.version.c_str(), nullptr);
            break;
        }
    }
}

}  // namespace qm::framework::gtk
