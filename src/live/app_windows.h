#pragma once
// The app windows: windows that show the application's own pages. Each may
// navigate only within the app origin and never opens a new window.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/window.h"
#include "net/url.h"

namespace qm::live {

// Opens the window `label` on `page` (a path on the app origin; a query stays
// part of it) with the title and inner size, at least min(width, 900) by
// min(height, 600), or shows and focuses the window when it exists (its page,
// title and size are left as they are). Main thread only.
std::expected<void, std::string> build_app_window(const framework::App& app, std::string_view label,
                                                  std::string_view page, std::string_view title, double width,
                                                  double height);

// The versions window: restored when minimised, then built, or shown and
// focused, as build_app_window does. Main thread only.
std::expected<void, std::string> open_versions_window(const framework::App& app);

// Navigation guard of the app windows: the app origin and "about:blank" only.
bool guard_app_navigation(const net::Url& url);

// New-window handler of every window: the request is dropped.
void deny_new_window(const framework::NewWindowRequest& request);

}  // namespace qm::live
