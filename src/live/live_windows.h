#pragma once
// The live window ("live", the home's web app; the messages call it the main
// window) and the consent window ("consent", the local home's authorization
// confirmation page), the desktop bridge script the live window's pages get,
// and the page-load hook that announces the native update check.
//
// open_main_window, open_consent_window and close_consent_window are what
// the live session's posted closures run: main thread only, nothing
// returned, failures on standard error.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/window.h"
#include "net/url.h"

namespace qm::live {

inline constexpr std::string_view live_label = "live";
inline constexpr std::string_view consent_label = "consent";
inline constexpr std::string_view start_up_label = "main";

// The live window on `target`, when the target is still on the home that
// LiveAddress names (otherwise the request is dropped silently): an existing
// live window is navigated there, shown and focused; otherwise it is created
// (1440 x 960, at least 900 x 600, centred, titled with the product name)
// with the desktop bridge script, the live guard, the download guard, the
// page-load hook and no new windows, and the start-up window "main" is then
// closed.
void open_main_window(const framework::App& app, const net::Url& target);

// The consent window on `address`: an existing one is navigated there, shown
// and focused; otherwise it is created (560 x 760, centred) with the consent
// guard holding `backend_port` and no new windows, then focused.
void open_consent_window(const framework::App& app, const net::Url& address, std::uint16_t backend_port);

// Closes the consent window when it is open; errors are ignored.
void close_consent_window(const framework::App& app);

// The desktop bridge script for a platform name ("windows" here) and the
// desktop OpenCode flag (false here).
std::string desktop_bridge_script(std::string_view platform = "windows", bool desktop_open_code = false);

// The script that sets window.__quillmarNativeUpdateCheck and fires
// "quillmar:native-update-check-availability" on a page of `origin`.
std::string native_update_check_script(std::string_view origin);

// The live window's page-load handler: after a finished load of the local
// home's page, in the update-capable build, while the backend child runs and
// LiveAddress names exactly its origin, runs native_update_check_script in
// the page. Everything else does nothing. Main thread.
void backend_origin_page_hook(const framework::App& app, const framework::Window& window, framework::PageLoadKind kind,
                              const std::string& url);

}  // namespace qm::live
