#pragma once
// The live session: once the local backend is up, the live window is logged
// in through a one-time handover address, the home's origin gets its narrow
// window capability, LiveAddress records the home, and a poller opens the
// consent window for each new authorization request of the backend.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/capability.h"
#include "net/url.h"

namespace qm::live {

// Identifier of the live window's capability for a local session: this and the port.
inline constexpr std::string_view live_capability_prefix = "dev-live-window-";

// Runs on the bring-up thread with ConnectionGate held. Errors: the handover's
// text ("后端没有给出交接码" when the backend gives no usable code), the
// framework's text when the capability cannot be added, or when the live
// window cannot be posted to the main thread. What was done before a failure
// stays (capability, LiveAddress, poller). The poller sleeps on the clock of
// BackendTiming when that is registered. The window is opened on the main
// thread only if `still_wanted` (when given) still answers true there.
std::expected<void, std::string> open_live_session(std::uint16_t port, std::string_view owner_key,
                                                   const framework::App& app,
                                                   std::function<bool()> still_wanted = {});

// The grant for pages of `origin` in the window "live": dragging the window
// and toggling it between maximised and normal, nothing else. Not registered here.
framework::Capability live_window_capability(std::string_view origin, std::string_view identifier);

// Posts open_main_window for the address to the main thread without waiting;
// fails with the framework's text when the main thread cannot take it.
std::expected<void, std::string> post_open_live_window(const framework::App& app, const net::Url& address,
                                                       std::function<bool()> still_wanted = {});

// Ends every live session's authorization poller at its next wake (the
// program is exiting).
void end_live_sessions(const framework::App& app);

// Forgets the home the live window shows: first the address (so nothing
// takes the window for that home any more), then the window itself, closed
// (or hidden when it cannot close). Main thread or any other.
void forget_live_home(const framework::App& app);

// Posts the consent window for one authorization request of the backend on
// `port`; an address that does not parse, or a failed post, does nothing.
void open_consent_for_request(const framework::App& app, std::uint16_t port, std::string_view request_id);

}  // namespace qm::live
