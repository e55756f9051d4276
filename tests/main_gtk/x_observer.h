#pragma once
// Looking at an X display from outside the application: its top-level
// windows, a pixel of one of them, and the close request a window manager
// sends. Kept apart so the Xlib macros stay out of the test's own code.

#include <memory>
#include <optional>
#include <string>

namespace qm::main::testing {

struct Rgb {
    int r = -1, g = -1, b = -1;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

class XObserver {
public:
    // None when the display cannot be opened.
    static std::unique_ptr<XObserver> open(const std::string& display);
    ~XObserver();

    // A mapped top-level window with this title, by its X id.
    std::optional<unsigned long> find_window(const std::string& title);
    std::pair<int, int> screen_size();
    // The window's size, when it can be read.
    std::optional<std::pair<int, int>> size(unsigned long window);
    // A pixel of the window; it must lie on the screen. No colour when it cannot be read.
    Rgb pixel(unsigned long window, int x, int y);
    // WM_DELETE_WINDOW, as a window manager's close button sends it.
    void request_close(unsigned long window);

private:
    explicit XObserver(void* display) : display_(display) {}
    void* display_;
};

}  // namespace qm::main::testing
