#pragma once
// How the web processes draw. Without a GPU their GL is a software one, in
// which every composited view keeps its surfaces and textures in the web
// process's own memory (some 30 to 60 MiB a view); drawing with the CPU costs
// a fraction of that and no time. With a GPU, WebKit's own choice stands.

#include <filesystem>
#include <string_view>

namespace qm::framework::gtk {

// True when no GPU can be drawn with: `dri` (normally /dev/dri) holds no
// render node, or Mesa is told to draw in software (`libgl_always_software`,
// the value of LIBGL_ALWAYS_SOFTWARE, empty when unset).
bool gpu_absent(const std::filesystem::path& dri, std::string_view libgl_always_software);

// Sets WebKit's CPU rendering for the web processes started from now on when
// there is no GPU, unless the user chose either way. Call before any thread
// that reads the environment runs, and before the first web view.
void choose_render_mode();

}  // namespace qm::framework::gtk
