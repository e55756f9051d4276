#pragma once
// The setup hook: what the user sees first (the local home coming up, a
// remote home, or the welcome window) and the menu that every window shows.

#include <expected>
#include <string>

#include "framework/app.h"

namespace qm::main {

// Runs once on the main thread when the event loop is ready; an error ends
// the process.
std::expected<void, std::string> setup_app(framework::App& app);

// The window "main" on the development page ("index.html?lang=zh-Hans",
// "Quillmar Dev · 界面预览", 1440 x 960), or that window shown and focused.
std::expected<void, std::string> open_development_page(const framework::App& app);

}  // namespace qm::main
