#pragma once
// The GTK 3 + WebKitGTK 4.1 engine: real windows, one web view each.
//
//   auto engine = qm::framework::gtk::make_engine();   // on the main thread
//   if (!engine) { print engine.error(); exit(1); }
//   auto app = builder.build(config, *engine);
//
// What it does, in short: the app scheme is registered secure and
// CORS-enabled and answered by the application's AppSchemeHandler with real
// status and headers; every web view shares one web context (local storage is
// shared between windows, kept under the app's local data folder); the page
// bridge is a top-frame user script plus a script-message handler, and the
// caller's label and URL come from the web view, never from the message;
// navigations go through the window's guard (http://app.localhost is always
// refused, it would go to the network); new windows are never opened;
// downloads ask the window's download handler; each window has a menu bar
// built from the application menu; dialogs are GTK dialogs and native file
// choosers; the opener is xdg-open. The windows made on the app origin share
// one web process (each view related to an open one, with user content of its
// own); when that process ends they all get new views in a new shared process
// and load their pages again. Every other window has a web process of its
// own: while a window hint lasts, one spare web view is made at idle time,
// started on a blank page, and the next such window takes it; when its
// process ends, the window gets a new view that loads its page again. Either
// recovery backs off (recovery_backoff.h): a window whose process keeps
// ending shows a plain message instead of its page, with a button that loads
// the page again; the button or a navigation of the window brings it back in
// a new web process. When the loop
// ends the engine lets go, on the main thread, of its windows, its spare and
// the web context, and turns the loop until WebKit has let go of the context
// too (bounded): the last handle on the engine may then go on any thread. On a
// machine without a GPU the web processes draw with the CPU (render_mode.h).
//
// This is the only room that includes GTK or WebKit headers.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "framework/engine.h"
#include "framework/recovery_backoff.h"
#include "platform/clock.h"

namespace qm::framework::gtk {

// What became of the spare web view a window hint prepares.
enum class SpareEvent { prepared, ready, taken, dropped };

struct EngineOptions {
    // Keep web data in memory only instead of under the app's local data folder.
    bool ephemeral_web_data = false;
    // Told on the main thread of each spare's life (for tests and benchmarks).
    std::function<void(SpareEvent)> spare_events = {};
    // For tests: every page records its policy refusals, uncaught errors,
    // failed loads, rejected promises and console errors from before its own
    // scripts run (see page_faults_script.h). Off in the application.
    bool record_page_faults = false;
    // How windows whose web process ended come back, and the clock it is
    // read on; each window (the app's own windows as one) backs off alone.
    RecoveryPolicy recovery = {};
    platform::Clock* clock = &platform::system_clock();
};

// Initialises GTK on the calling thread, which becomes the main thread, and
// chooses how the web processes draw. Call it before other threads run. Fails
// when there is no display.
std::expected<std::shared_ptr<Engine>, std::string> make_engine(EngineOptions options = {});

}  // namespace qm::framework::gtk
