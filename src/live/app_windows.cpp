/*
 * Builds or raises the application's own windows, keyed by label. An existing window takes the
 * short path of show and focus; otherwise a spec is filled in and given to the framework, with the
 * two handlers below already attached when the window is created.
 */
#include "live/app_windows.h"

#include <algorithm>

#include "framework/app_scheme.h"
#include "live/live_texts.h"

namespace qm::live {

std::expected<void, std::string> build_app_window(const framework::App& app, std::string_view label,
                                                  std::string_view page, std::string_view title, double width,
                                                  double height) {
    if (auto existing = app.get_window(label)) {
        // A failed show is returned at once and skips the focus.
        if (auto shown = existing->show(); !shown) return shown;
        return existing->set_focus();
    }
    framework::WindowSpec spec;
    spec.label = std::string(label);
    spec.url = std::string(page);
    spec.title = std::string(title);
    spec.width = width;
    spec.height = height;
    // The opening size caps the minimum: 900 by 660 gives a minimum of 900 by 600, while 520 by
    // 420 keeps 520 by 420 and cannot be made smaller.
    spec.min_width = std::min(width, 900.0);
    spec.min_height = std::min(height, 600.0);
    spec.on_navigation = guard_app_navigation;
    spec.on_new_window = deny_new_window;
    auto created = app.create_window(std::move(spec));
    if (!created) return std::unexpected(std::move(created).error());
    return {};
}

std::expected<void, std::string> open_versions_window(const framework::App& app) {
    // A minimised window is brought back first; showing alone would leave it minimised.
    if (auto existing = app.get_window("versions")) (void)existing->unminimize();
    return build_app_window(app, "versions", "versions.html",
                            app.config().product_name + std::string(versions_title_suffix), 900, 660);
}

bool guard_app_navigation(const net::Url& url) { return framework::is_app_internal_url(url); }

void deny_new_window(const framework::NewWindowRequest&) {}

}  // namespace qm::live
