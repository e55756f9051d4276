/*
 * Builds the workspace submenu and answers its clicks from one constant table of rows.
 * workspace_menu walks the table in order and keeps the rows the build shows;
 * handle_app_menu_event walks it again, finds the first row with the event's id and runs its
 * action. Both use is_shown, so what is displayed and what is accepted follow the same rule.
 * Actions that return a result pass it to report, which writes failures to standard error.
 */
#include "main/workspace_menu.h"

#include <expected>
#include <span>
#include <string>

#include "bring_up/local_home.h"
#include "connector/computers_window.h"
#include "live/app_windows.h"
#include "live/live_texts.h"
#include "live/update_starter.h"
#include "main/configuration.h"
#include "main/main_texts.h"
#include "main/setup.h"
#include "shell/home_move.h"
#include "shell/shell_windows.h"
#include "work/error_line.h"

namespace qm::main {

namespace {

using framework::App;

// The builds a row appears in. non_public and public_only are exact opposites, so of the two
// "stable" rows exactly one is displayed; update_capable is decided separately from the
// identifier.
enum class Shown { always, non_public, public_only, update_capable };

struct MenuRow {
    std::string_view id;  // empty: a separator
    std::string_view label;
    Shown shown = Shown::always;
    // The listener ignores the id in builds that do not show the item; the
    // release pages open wherever their id comes from.
    bool only_where_shown = false;
    // A plain function pointer, so the table can be constexpr; an action therefore cannot capture
    // anything and works from the application alone. It stays null only in separators.
    void (*action)(const App& app) = nullptr;
};

// The context is put directly in front of the error text, so it must bring its own punctuation; an
// empty one leaves the error to stand by itself.
void report(std::string_view context, const std::expected<void, std::string>& done) {
    if (!done) work::write_error_line(context, done.error());
}

// All defaults: the empty id marks it as a separator, and its null action must never be called.
constexpr MenuRow separator{};

// The items in menu order.
constexpr MenuRow rows[] = {
    {"connect", menu_connect, Shown::always, false,
     [](const App& app) { bring_up::start_home(app, true); }},
    {"models", menu_models, Shown::always, false,
     [](const App& app) {
         report(window_failed, live::build_app_window(app, "model-settings", "model-settings.html",
                                                      live::model_settings_title, 620, 690));
     }},
    {"computers", menu_computers, Shown::always, false,
     [](const App& app) { report("", connector::open_computers_window(app)); }},
    separator,
    {"desktop", menu_desktop_preview, Shown::non_public, true,
     [](const App& app) { report(window_failed, open_development_page(app)); }},
    {"characters", menu_characters, Shown::non_public, true,
     [](const App& app) {
         report(window_failed,
                live::build_app_window(app, "characters", "character-lab.html", characters_title, 1280, 960));
     }},
    {"settings", menu_settings, Shown::always, false,
     [](const App& app) { report(shell_window_failed, shell::open_shell_window(app, shell::prefs_label)); }},
    {"welcome", menu_welcome, Shown::always, false,
     [](const App& app) { report(shell_window_failed, shell::open_shell_window(app, shell::welcome_label)); }},
    {"move-out", menu_move_out, Shown::always, false, shell::spawn_home_export},
    {"move-in", menu_move_in, Shown::always, false, shell::spawn_home_import},
    {"preferences", menu_preferences_preview, Shown::non_public, true,
     [](const App& app) {
         report(window_failed,
                live::build_app_window(app, "preferences",
                                       "windows/index.html?window=prefs&scenario=selfhost&lang=zh-Hans&bare=1",
                                       preferences_preview_title, 1100, 800));
     }},
    separator,
    {"versions", menu_versions, Shown::always, false,
     [](const App& app) { report(window_failed, live::open_versions_window(app)); }},
    {"check-update", menu_check_update, Shown::update_capable, true,
     [](const App& app) { live::request_update_check(app, true); }},
    {"stable", menu_latest_release, Shown::public_only, false,
     [](const App& app) { report(release_failed, app.open_url(latest_release_page_url)); }},
    {"stable", menu_stable_release, Shown::non_public, false,
     [](const App& app) { report(release_failed, app.open_url(latest_release_page_url)); }},
    {"releases", menu_manage_releases, Shown::non_public, false,
     [](const App& app) { report(release_failed, app.open_url(releases_page_url)); }},
};

// Looks only at the row's own rule. For example, "desktop" is non_public, so it gives false with
// is_public true, whatever update_capable says.
bool is_shown(const MenuRow& row, bool is_public, bool update_capable) {
    switch (row.shown) {
        case Shown::always: return true;
        case Shown::non_public: return !is_public;
        case Shown::public_only: return is_public;
        case Shown::update_capable: return update_capable;
    }
    return false;
}

}  // namespace

framework::Submenu workspace_menu(std::string_view identifier, bool update_capable) {
    const bool is_public = is_public_identifier(identifier);
    framework::Submenu menu;
    menu.title = std::string(platform::workspace_menu_name(identifier));
    for (const MenuRow& row : rows) {
        // Separators skip the is_shown test and appear in every build, so a group whose items are
        // all hidden would leave two of them side by side.
        if (row.id.empty()) {
            menu.entries.emplace_back(framework::MenuSeparator{});
        } else if (is_shown(row, is_public, update_capable)) {
            menu.entries.emplace_back(framework::MenuItem{std::string(row.id), std::string(row.label), true});
        }
    }
    return menu;
}

void handle_app_menu_event(const App& app, const framework::MenuEvent& event) {
    // Worked out afresh for each event from the application, not remembered from when the menu was
    // built.
    const bool is_public = is_public_identifier(app.config().identifier);
    const bool update_capable = live::is_update_capable_app(app);
    for (const MenuRow& row : rows) {
        // The empty-id test keeps an event with an empty id from matching a separator and calling
        // its null action.
        if (row.id.empty() || row.id != event.id) continue;
        // Returns instead of trying later rows, so the first row with an id decides. "stable"
        // occurs twice and its first row is the public one: a development build displays the
        // second label but runs the first action. That works because both open
        // latest_release_page_url and neither sets only_where_shown; a change to one action must
        // be made in both.
        if (row.only_where_shown && !is_shown(row, is_public, update_capable)) return;
        row.action(app);
        return;
    }
}

}  // namespace qm::main
