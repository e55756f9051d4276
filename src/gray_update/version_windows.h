#pragma once
// The two windows of the version manager, opened from each other: the
// device-enrollment window from the versions window, and the versions window
// from the enrollment window once the device is enrolled. Each is found by its
// label, so opening it again restores, shows and focuses the one window.
// Called from the blocking pool; the window work runs on the main thread.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "gray_update/gray_texts.h"

namespace qm::gray_update {

// Refuses an unsupported copy (even with the window already open), else opens
// "gray-enrollment", or enrollment_window_failed_text.
std::expected<void, std::string> open_enrollment_window(const framework::App& app);

// gray_update_open_versions: the versions window, only for an enrolled device.
std::expected<void, std::string> open_versions_for_page(const framework::App& app);

}  // namespace qm::gray_update
