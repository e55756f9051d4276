/*
 * Opens, reuses and closes the live and consent windows, and builds the scripts that run in the
 * live window's pages. No window handle is kept here: each call looks its window up by label in
 * the application, so a window that is already open is navigated and brought forward instead of
 * being created again. A new window gets its guards and hooks through its WindowSpec before it is
 * created. For the live window these include a page-load hook that, after its checks, evaluates
 * the update-check script in the loaded page.
 */
#include "live/live_windows.h"

#include <memory>
#include <utility>

#include "backend/backend_state.h"
#include "live/app_windows.h"
#include "live/live_address.h"
#include "live/live_requests.h"
#include "live/live_texts.h"
#include "live/navigation_guards.h"
#include "live/update_starter.h"
#include "net/server_url.h"
#include "work/error_line.h"

namespace qm::live {

namespace {

constexpr double live_width = 1440;
constexpr double live_height = 960;
constexpr double live_min_width = 900;
constexpr double live_min_height = 600;
constexpr double consent_width = 560;
constexpr double consent_height = 760;

// The hook is kept by the window, which the application keeps: holding the
// application weakly keeps that from becoming a cycle.
framework::PageLoadHook page_hook_for(const framework::App& app) {
    framework::WeakApp weak(app);
    // Once the application is gone, lock gives nothing and a late page load is ignored.
    return [weak](const framework::Window& window, framework::PageLoadKind kind, const std::string& url) {
        if (auto held = weak.lock()) backend_origin_page_hook(*held, window, kind, url);
    };
}

// Points an open window at the address and brings it to the front; the
// navigation's own result is the caller's to report.
std::expected<void, std::string> bring_back(const framework::Window& window, const net::Url& address) {
    // The result is held while the window is shown and focused, so the window comes to the front
    // even when the navigation failed.
    auto moved = window.navigate(address.href());
    (void)window.show();
    (void)window.set_focus();
    return moved;
}

}  // namespace

// Wraps the body in a function called at once, whose two parameters are the names the body uses.
// With the default arguments the script ends in })("windows", false); so the three handoff
// properties come out false. Both window names refer to the same frozen object.
std::string desktop_bridge_script(std::string_view platform, bool desktop_open_code) {
    static constexpr std::string_view body[] = {
        "// Appearance metadata for the native main window; no runner or account-management capabilities.",
        "window.__tandrelDesktop = window.__quillmarDesktop = Object.freeze({",
        "  platform,",
        "  personalCodexHandoff: platform === \"mac\",",
        "  renderer: \"gpu\",",
        "  desktopSetupModelSettings: true,",
        "  desktopHomeModelSettings: true,",
        "  personalOpenCodeHandoff: platform === \"mac\",",
        "  personalOpenCodeDesktopHandoff: desktopOpenCode,",
        "});",
    };
    std::string script = "((platform, desktopOpenCode) => {\n";
    // The line breaks matter: the first body line is a // comment and would swallow the code after
    // it if the lines were joined without them.
    for (std::string_view line : body) script.append(line).append("\r\n");
    script.append("\n})(");
    script.append(framework::json_string(platform));
    script.append(", ");
    script.append(desktop_open_code ? "true" : "false");
    script.append(");");
    return script;
}

// The origin is tested again inside the page, because the window may have moved to another page by
// the time the script runs. The flag is set before the event is fired, so a listener already finds
// it true, and a page script that starts listening later can still read the flag.
std::string native_update_check_script(std::string_view origin) {
    std::string script = "if (window.location.origin === ";
    script.append(framework::json_string(origin));
    script.append(") {\n");
    script.append(16, ' ').append("window.__quillmarNativeUpdateCheck = true;\n");
    script.append(16, ' ').append("window.dispatchEvent(new Event('quillmar:native-update-check-availability'));\n");
    script.append(12, ' ').append("}");
    return script;
}

void open_main_window(const framework::App& app, const net::Url& target) {
    // The home shown may have changed since this request was posted.
    if (!is_live_address_url(app.state<LiveAddress>(), target)) return;

    // An open window keeps the guards and hooks it was created with. This path returns before
    // creation and leaves the start-up window alone.
    if (auto live = app.get_window(live_label)) {
        if (auto moved = bring_back(*live, target); !moved)
            work::write_error_line(live_window_reconnect_failed, moved.error());
        return;
    }

    framework::WindowSpec spec;
    spec.label = std::string(live_label);
    spec.url = target.href();
    spec.title = app.config().product_name;
    spec.init_scripts = {desktop_bridge_script()};
    spec.width = live_width;
    spec.height = live_height;
    spec.min_width = live_min_width;
    spec.min_height = live_min_height;
    spec.centered = true;
    // The guard and the download handler each keep their own copy of the
    // LiveAddress handle, so they follow later changes of the address.
    spec.on_navigation = [app, live = app.state<LiveAddress>()](const net::Url& url) {
        return guard_live_navigation(app, live, url);
    };
    spec.on_new_window = deny_new_window;
    spec.on_download = [live = app.state<LiveAddress>()](const framework::Window& window,
                                                         const framework::DownloadRequested& download) {
        return guard_live_download(live, window, download);
    };
    spec.on_page_load = page_hook_for(app);
    // On failure the return comes before the start-up window is closed, so that window stays if it
    // was open.
    if (auto created = app.create_window(std::move(spec)); !created) {
        work::write_error_line(live_window_open_failed, created.error());
        return;
    }
    // The starting page has done its job once the home is on screen.
    if (auto start_up = app.get_window(start_up_label)) (void)start_up->close();
}

void open_consent_window(const framework::App& app, const net::Url& address, std::uint16_t backend_port) {
    if (auto consent = app.get_window(consent_label)) {
        (void)bring_back(*consent, address);
        return;
    }
    framework::WindowSpec spec;
    spec.label = std::string(consent_label);
    spec.url = address.href();
    spec.title = std::string(consent_title);
    spec.width = consent_width;
    spec.height = consent_height;
    spec.centered = true;
    // When this guard hands a link to the system, it also posts close_consent_window to the main
    // thread, which ends this window.
    spec.on_navigation = [app, backend_port](const net::Url& url) {
        return guard_external_navigation(app, backend_port, url);
    };
    spec.on_new_window = deny_new_window;
    auto created = app.create_window(std::move(spec));
    if (!created) {
        work::write_error_line(consent_window_open_failed, created.error());
        return;
    }
    (void)created->set_focus();
}

void close_consent_window(const framework::App& app) {
    // The label is looked up when the call runs, so a second posted close, or one after the user
    // closed the window, finds nothing to do.
    if (auto consent = app.get_window(consent_label)) (void)consent->close();
}

void backend_origin_page_hook(const framework::App& app, const framework::Window& window, framework::PageLoadKind kind,
                              const std::string& url) {
    // Every condition below must hold before the script runs; the first that fails ends the hook
    // silently.
    if (kind != framework::PageLoadKind::finished) return;
    if (!is_update_capable_app(app)) return;
    const auto port = backend::backend_port(app.state<backend::Backend>());
    if (!port) return;
    const std::string origin = net::local_origin(*port);
    // With the live window set to a home other than the local backend, the page is never told
    // about the native update check.
    if (live_address_url(app.state<LiveAddress>()) != origin) return;
    const auto page = net::normalize_server_url(url);
    // The loaded URL is compared in normalized form; one that cannot be normalized counts as a
    // foreign page.
    if (!page || *page != origin) return;
    (void)window.eval(native_update_check_script(origin));
}

}  // namespace qm::live
