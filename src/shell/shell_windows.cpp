/*
 * Opens, reuses and hides the shell windows from one constant table, and holds the bodies of the
 * small commands around them. A label is looked up in that table before the framework is asked for
 * a window, so the labels of other windows get no further here. The welcome mode and the pending
 * link do not travel with the window: they wait in ShellState until a take command removes them.
 */
#include "shell/shell_windows.h"

#include "framework/window.h"
#include "live/app_windows.h"
#include "places/state_files.h"
#include "shell/shell_state.h"

namespace qm::shell {

namespace {

struct ShellWindowLook {
    std::string_view label;
    std::string_view title;
    double width;
    double height;
};

constexpr ShellWindowLook shell_windows[] = {
    {welcome_label, "Quillmar", 980, 700},
    {prefs_label, prefs_title, 900, 680},
};

// Both minimums lie below each size in the table, so either window can still be made smaller than
// it opens.
constexpr double shell_min_width = 720;
constexpr double shell_min_height = 540;

// The result points into the constant table, so it stays valid for the whole run; an unknown label
// gives null.
const ShellWindowLook* find_shell_window(std::string_view label) {
    for (const auto& look : shell_windows)
        if (look.label == label) return &look;
    return nullptr;
}

}  // namespace

framework::Capability add_shell_capability() {
    return framework::Capability{
        .identifier = std::string(shell_capability_id),
        .description = {},
        .windows = {std::string(welcome_label), std::string(prefs_label)},
        .remote_urls = {},
        .permissions = {"core:default"},
    };
}

std::expected<void, std::string> open_shell_window(const framework::App& app, std::string_view label) {
    const ShellWindowLook* look = find_shell_window(label);
    if (!look) return std::unexpected(std::string(no_such_window));
    // At most one window per label: an open one keeps its page and whatever the user has entered
    // there. Failures to show or focus it are ignored, and the call still succeeds.
    if (auto existing = app.get_window(label)) {
        // A page that is already open only needs to know it came back.
        (void)existing->show();
        (void)existing->set_focus();
        (void)app.emit(window_shown_event, framework::json_string(label));
        return {};
    }
    framework::WindowSpec spec;
    spec.label = std::string(look->label);
    spec.url = std::string(shell_page);
    spec.title = std::string(look->title);
    spec.width = look->width;
    spec.height = look->height;
    spec.min_width = shell_min_width;
    spec.min_height = shell_min_height;
    spec.on_navigation = live::guard_app_navigation;
    spec.on_new_window = live::deny_new_window;
    auto created = app.create_window(std::move(spec));
    if (!created) return std::unexpected(std::move(created).error());
    return {};
}

std::expected<void, std::string> show_shell_window(const framework::App& app, std::string_view name) {
    return open_shell_window(app, name);
}

void hide_shell_window(const framework::App& app, std::string_view name) {
    // Without this check the command could hide any window of the application by its label.
    if (!find_shell_window(name)) return;
    if (auto window = app.get_window(name)) (void)window->hide();
}

std::expected<void, std::string> welcome_add_body(const framework::App& app) {
    // Set before the window opens or is told that it came back, so a page that asks at that moment
    // already finds the mode.
    set_welcome_mode(app.state<ShellState>(), "add");
    return open_shell_window(app, welcome_label);
}

std::optional<std::string> welcome_mode_take_body(const framework::App& app) {
    return take_welcome_mode(app.state<ShellState>());
}

std::optional<std::string> link_take_body(const framework::App& app, const framework::Caller& window) {
    // Tested before the take, because taking empties the slot and a call from another window would
    // lose the link for the welcome page.
    if (window.label != welcome_label) return std::nullopt;
    return take_pending_link(app.state<ShellState>());
}

void quit_app_body(const framework::App& app) { app.exit(0); }

std::expected<records::ServerList, std::string> servers_get_body(const framework::App& app) {
    auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    return places::load_server_list(dirs->state);
}

}  // namespace qm::shell
