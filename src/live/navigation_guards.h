#pragma once
// The navigation guards of the windows that do not show the application's own
// pages: the live window (a home's web app) and the consent window (the local
// backend's consent page); the update progress window keeps its own guard
// beside it. A guard answers true to let the web view follow a navigation; it
// may start other work before it refuses. Guards never fail: anything that goes wrong while they
// hand a URL on is ignored and the navigation is refused.
//
// The windows' builders bind them, for example
//   spec.on_navigation = [app, live](const net::Url& u) { return guard_live_navigation(app, live, u); };

#include <cstdint>

#include "framework/app.h"
#include "live/live_address.h"
#include "net/url.h"

namespace qm::live {

// The in-app paths through which the home's web app asks for native services.
inline constexpr std::string_view native_check_update_path = "/settings/native-check-update";
inline constexpr std::string_view native_model_settings_path = "/onboarding/native-model-settings";

// Live window. In this order: the update-check path is always refused, and on
// the live origin its request is handed to a blocking task; the model
// settings path on the live origin likewise; anything else on the live
// origin is allowed; other http and https links go to the system's browser
// and are refused; the rest is refused. `live` is the window's own copy of
// the handle, so it follows later changes of the address.
bool guard_live_navigation(const framework::App& app, const LiveAddress& live, const net::Url& url);

// Consent window: pages of the local backend on `backend_port` are allowed;
// http, https and cursor links are handed to the system and the consent
// window is closed; everything else is refused.
bool guard_external_navigation(const framework::App& app, std::uint16_t backend_port, const net::Url& url);

}  // namespace qm::live
