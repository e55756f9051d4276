#include "framework/gtk/render_mode.h"

#include <glib.h>

#include <system_error>

namespace qm::framework::gtk {

namespace fs = std::filesystem;

bool gpu_absent(const fs::path& dri, std::string_view libgl_always_software) {
    // Mesa's reading of a yes.
    for (std::string_view yes : {"1", "true", "yes", "y"})
        if (libgl_always_software == yes) return true;
    std::error_code ec;
    for (fs::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return false;
    return true;
}

void choose_render_mode() {
    const char* software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
    if (!gpu_absent("/dev/dri", software ? software : "")) return;
    // The web processes read it as they start; a value already set stays.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

}  // namespace qm::framework::gtk
