#include "gray_update/version_windows.h"

#include <algorithm>

#include "framework/app_scheme.h"
#include "framework/window.h"
#include "gray_update/gray_state.h"
#include "gray_update/gray_texts.h"

namespace qm::gray_update {
namespace {

struct AppWindow {
    std::string_view label;
    std::string_view page;
    std::string title;
    double width, height;
};

// An app window of our pages, as start-up builds them: restored when
// minimised, then shown and focused, or built. Main thread only.
std::expected<void, std::string> show_app_window(const framework::App& app, const AppWindow& window) {
    if (auto existing = app.get_window(window.label)) {
        (void)existing->unminimize();  // showing alone would leave it minimised
        if (auto shown = existing->show(); !shown) return shown;
        return existing->set_focus();
    }
    framework::WindowSpec spec;
    spec.label = std::string(window.label);
    spec.url = std::string(window.page);
    spec.title = window.title;
    spec.width = window.width;
    spec.height = window.height;
    spec.min_width = std::min(window.width, 900.0);
    spec.min_height = std::min(window.height, 600.0);
    // Our own pages only, and no new windows.
    spec.on_navigation = [](const net::Url& url) { return framework::is_app_internal_url(url); };
    spec.on_new_window = [](const framework::NewWindowRequest&) {};
    auto created = app.create_window(std::move(spec));
    if (!created) return std::unexpected(std::move(created).error());
    return {};
}

std::expected<void, std::string> open_on_main_thread(const framework::App& app, AppWindow window,
                                                     std::string_view failed_text) {
    auto opened = app.invoke_on_main_thread([&app, &window] { return show_app_window(app, window); });
    if (!opened || !*opened) return std::unexpected(std::string(failed_text));
    return {};
}

}  // namespace

std::expected<void, std::string> open_enrollment_window(const framework::App& app) {
    if (!is_gray_supported(app)) return std::unexpected(std::string(unsupported_text));
    return open_on_main_thread(app, {"gray-enrollment", "gray-enrollment.html", "Quillmar · 设备登记", 520, 420},
                               enrollment_window_failed_text);
}

std::expected<void, std::string> open_versions_for_page(const framework::App& app) {
    auto status = gray_status(app);
    if (!status) return std::unexpected(status.error());
    if (!status->enrolled) return std::unexpected(std::string(not_enrolled_text));
    return open_on_main_thread(
        app, {"versions", "versions.html", app.config().product_name + " · 版本管理", 900, 660},
        versions_window_failed_text);
}

}  // namespace qm::gray_update
