#pragma once
// What the shell's windows need from start-up, which sits above this room:
// the LiveAddress record, the navigation, download and new-window handlers
// of the windows, the live window's capability and its posting, and whether
// this is the update-capable build.
//
// main fills this in once while it assembles the application (build_app),
// like the backend launcher (shell/backend_launcher.h). Using a member that
// was never installed is a programming fault: the process ends with exit code
// 101, naming the missing service.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/capability.h"
#include "framework/window.h"
#include "net/url.h"

namespace qm::shell {

struct LiveServices {
    // ---- LiveAddress (looked up by type through the application) ----
    std::string (*live_address_url)(const framework::App& app) = nullptr;
    void (*live_address_set)(const framework::App& app, std::string_view url, std::uint16_t port) = nullptr;
    bool (*is_live_address_url)(const framework::App& app, const net::Url& address) = nullptr;

    // ---- the live window ----
    // The grant for pages of `url` in the window "live" (not registered).
    framework::Capability (*live_window_capability)(std::string_view url, std::string_view identifier) = nullptr;
    // Posts open_main_window for the address to the main thread; does not wait.
    std::expected<void, std::string> (*post_open_live_window)(const framework::App& app,
                                                              const net::Url& target) = nullptr;

    // ---- window handlers ----
    // App windows (the shell windows among them).
    bool (*guard_app_navigation)(const net::Url& url) = nullptr;
    // Every window.
    void (*deny_new_window)(const framework::NewWindowRequest& request) = nullptr;
    // The live window's guard and download handler, each holding its own
    // copy of the LiveAddress handle.
    framework::NavigationGuard (*guard_live_navigation)(const framework::App& app) = nullptr;
    framework::DownloadRequestHandler (*guard_live_download)(const framework::App& app) = nullptr;
    // The consent window's guard, holding the local backend's port.
    framework::NavigationGuard (*guard_external_navigation)(const framework::App& app,
                                                            std::uint16_t backend_port) = nullptr;

    // ---- build ----
    // Public identifier with the NSIS installer type.
    bool (*is_update_capable)(const framework::App& app) = nullptr;
};

// Installed by main before the event loop starts; later calls replace it.
void set_live_services(LiveServices services);

// Each call goes to the installed service of the same name; fatal when that
// one was never installed.
std::string live_address_url(const framework::App& app);
void live_address_set(const framework::App& app, std::string_view url, std::uint16_t port);
bool is_live_address_url(const framework::App& app, const net::Url& address);
framework::Capability live_window_capability(std::string_view url, std::string_view identifier);
std::expected<void, std::string> post_open_live_window(const framework::App& app, const net::Url& target);
bool guard_app_navigation(const net::Url& url);
void deny_new_window(const framework::NewWindowRequest& request);
framework::NavigationGuard guard_live_navigation(const framework::App& app);
framework::DownloadRequestHandler guard_live_download(const framework::App& app);
framework::NavigationGuard guard_external_navigation(const framework::App& app, std::uint16_t backend_port);
bool is_update_capable(const framework::App& app);

}  // namespace qm::shell
