#pragma once
// The application menu as a GTK menu bar, one per window, and what its
// predefined items do.

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "framework/engine.h"
#include "framework/gtk/glib_owners.h"
#include "framework/menu.h"

namespace qm::framework::gtk {

class WebWindow;

// What was chosen: an application item's id, or a predefined action.
using MenuChoice = std::variant<std::string, PredefinedAction>;
using MenuChosen = std::function<void(const MenuChoice& choice)>;

// A menu bar showing `menu`; choosing an enabled item calls `chosen`. The
// items' handlers are added to `signals` and last as long as those do.
GtkWidget* build_menu_bar(const Menu& menu, const MenuChosen& chosen, std::vector<SignalConnection>& signals);

// Carries out a predefined item chosen in the menu bar of `window` (which
// may be gone when this returns: Close Window closes it).
void perform_predefined(PredefinedAction action, WebWindow& window, EngineHost& host);

}  // namespace qm::framework::gtk
