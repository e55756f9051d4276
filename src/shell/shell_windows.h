#pragma once
// The two shell windows, "welcome" and "prefs", both showing the shell app
// (app page shell/index.html), and the small commands they call.
//
// Command bodies run on the main thread after the dispatcher has read their
// arguments and the shell caller check has accepted the calling window.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/capability.h"
#include "framework/invocation.h"
#include "records/place_records.h"
#include "shell/shell_texts.h"

namespace qm::shell {

inline constexpr std::string_view welcome_label = "welcome";
inline constexpr std::string_view prefs_label = "prefs";
inline constexpr std::string_view shell_page = "shell/index.html";
inline constexpr std::string_view window_shown_event = "window://shown";
inline constexpr std::string_view shell_capability_id = "dev-shell-windows";

// The grant of "core:default" to the windows welcome and prefs (pages on the
// app origin). Start-up registers it once.
framework::Capability add_shell_capability();

// For "welcome" or "prefs": shows and focuses the window when it exists and
// then emits window://shown (payload: the label as a JSON string) to every
// window; otherwise builds it on shell/index.html (welcome: "Quillmar",
// 980 x 700; prefs: "偏好设置", 900 x 680; both at least 720 x 540) with the
// app windows' navigation guard and no new windows, and emits nothing.
// Any other label: "没有这个窗口". A build failure: the framework's text.
// Main thread only.
std::expected<void, std::string> open_shell_window(const framework::App& app, std::string_view label);

// ---- command bodies ----

// show_window: open_shell_window(name).
std::expected<void, std::string> show_shell_window(const framework::App& app, std::string_view name);
// hide_window: hides "welcome" or "prefs" when open; anything else does nothing.
void hide_shell_window(const framework::App& app, std::string_view name);
// welcome_add: the welcome mode becomes "add", then the welcome window opens.
std::expected<void, std::string> welcome_add_body(const framework::App& app);
// welcome_mode_take: takes the welcome mode.
std::optional<std::string> welcome_mode_take_body(const framework::App& app);
// link_take: the pending link, only for the welcome window; other callers get
// none and leave the slot as it is.
std::optional<std::string> link_take_body(const framework::App& app, const framework::Caller& window);
// quit_app: the application ends with exit code 0.
void quit_app_body(const framework::App& app);
// servers_get: the server list of the state folder, or the folder's error text.
std::expected<records::ServerList, std::string> servers_get_body(const framework::App& app);

}  // namespace qm::shell
