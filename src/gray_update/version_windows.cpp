/*
 * Opens the enrollment and versions windows for callers off the main thread. Each entry point
 * first decides on the calling thread whether the device may have the window, then passes a plain
 * function to on_main_thread, which waits for its result. A refused check returns before any
 * window work.
 */
#include "gray_update/version_windows.h"

#include "gray_update/gray_state.h"
#include "gray_update/gray_texts.h"
#include "live/app_windows.h"

namespace qm::gray_update {
namespace {

// Window work belongs to the main thread; the commands run on the blocking pool.
std::expected<void, std::string> on_main_thread(const framework::App& app,
                                                std::expected<void, std::string> (*open)(const framework::App&),
                                                std::string_view failed_text) {
    // The lambda may hold app by reference because this call waits for it to finish.
    auto opened = app.invoke_on_main_thread([&app, open] { return open(app); });
    // The outer result is the hand-over to the main thread, the inner one the window's own; either
    // failure becomes the fixed text.
    if (!opened || !*opened) return std::unexpected(std::string(failed_text));
    return {};
}

std::expected<void, std::string> show_enrollment_window(const framework::App& app) {
    // A minimised window is brought back first; showing alone would leave it minimised.
    if (auto existing = app.get_window("gray-enrollment")) (void)existing->unminimize();
    return live::build_app_window(app, "gray-enrollment", "gray-enrollment.html", enrollment_window_title, 520, 420);
}

}  // namespace

std::expected<void, std::string> open_enrollment_window(const framework::App& app) {
    if (!is_gray_supported(app)) return std::unexpected(std::string(unsupported_text));
    return on_main_thread(app, show_enrollment_window, enrollment_window_failed_text);
}

std::expected<void, std::string> open_versions_for_page(const framework::App& app) {
    auto status = gray_status(app);
    if (!status) return std::unexpected(status.error());
    if (!status->enrolled) return std::unexpected(std::string(not_enrolled_text));
    return on_main_thread(app, live::open_versions_window, versions_window_failed_text);
}

}  // namespace qm::gray_update
