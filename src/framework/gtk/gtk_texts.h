#pragma once
// The texts the GTK engine shows itself.

#include <string_view>

namespace qm::framework::gtk {

// In place of a page whose web process kept ending: nothing is loaded again.
inline constexpr std::string_view kPageKeepsStoppingText = "页面多次意外停止，已不再自动重新载入。";
// The notice's button, which loads the page again in a new web process.
inline constexpr std::string_view kReloadPageText = "重新载入";

}  // namespace qm::framework::gtk
