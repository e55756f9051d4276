#pragma once
// What the home's web app in the live window may ask of the application
// without commands: the native update check and the model settings window
// (two in-app paths its guard intercepts), and downloads of the computer
// connector package. Every request that does not meet its conditions is
// dropped silently.

#include <filesystem>
#include <optional>

#include "framework/app.h"
#include "framework/window.h"
#include "live/live_address.h"
#include "net/url.h"

namespace qm::live {

// Run on a blocking-pool worker, never on the main thread: they read the live
// window's address and open windows through the main thread.
//
// Starts the interactive update operation when the request comes from the
// about page of the local home shown in an update-capable build.
void handle_native_update_check(const framework::App& app, const net::Url& requested);
// Opens (or raises) the model settings window when the request comes from the
// local home's organisation home page, or from its onboarding once the setup
// marker says the onboarding reached the model step.
void open_model_settings_window(const framework::App& app, const net::Url& requested);

// The download handler of the live window (holding its own copy of the
// LiveAddress handle): a computer download from the home shown, into a new
// file directly in the user's Downloads folder, proceeds; every other
// download is refused. Main thread.
bool guard_live_download(const LiveAddress& live, const framework::Window& window,
                         const framework::DownloadRequested& download);
// The same with the Downloads folder given (none: unknown), for the handler above.
bool guard_live_download(const LiveAddress& live, const std::optional<std::filesystem::path>& downloads,
                         const framework::DownloadRequested& download);

// "/api/computers/downloads/" and 32 lower-case hex digits, nothing after:
// no query, no fragment (not even empty ones).
bool is_computer_download_url(const net::Url& url);

}  // namespace qm::live
