// Which machines get WebKit's CPU rendering: those with no GPU to draw with.

#include "framework/gtk/render_mode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qm::framework::gtk {
namespace {

namespace fs = std::filesystem;

// The render node decides, not the card: card0 alone counts as no GPU. The software setting
// overrides a render node when it is "1" or "true", but not when it is "0" or empty.
TEST(RenderMode, CpuRenderingOnlyWhenNoGpuCanDraw) {
    struct Case {
        std::string name;
        std::vector<std::string> devices;  // {"-"}: no folder at all
        std::string libgl_always_software;
        bool absent;
    };
    const std::vector<Case> cases = {
        {"no device folder", {"-"}, "", true},
        {"an empty device folder", {}, "", true},
        {"a card without a render node", {"card0"}, "", true},
        {"a render node", {"card0", "renderD128"}, "", false},
        {"a render node, Mesa told to draw in software", {"card0", "renderD128"}, "1", true},
        {"a render node, software spelled as Mesa reads it", {"renderD128"}, "true", true},
        {"a render node, software turned off", {"renderD128"}, "0", false},
    };
    // The process id keeps test programs running at the same time out of each other's folder.
    const fs::path base = fs::temp_directory_path() / ("qm-render-mode-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, or a render node left by the one before would change the answer.
        fs::remove_all(base);
        const fs::path dri = base / "dri";
        if (c.devices != std::vector<std::string>{"-"}) {
            fs::create_directories(dri);
            // Ordinary one-byte files stand in for the devices, so the test needs no GPU.
            for (const auto& d : c.devices) std::ofstream(dri / d).put('\0');
        }
        EXPECT_EQ(gpu_absent(dri, c.libgl_always_software), c.absent);
    }
    fs::remove_all(base);
}

}  // namespace
}  // namespace qm::framework::gtk
