/*
 * Looks at an X display as a client of its own and asks windows there to close. Opening comes
 * first: it installs the error handler and makes the connection that the other calls share and the
 * destructor closes. A title is then turned into a window id, which the size, pixel and close
 * calls take. A window may be gone by the next call; the size and pixel reads then give an empty
 * result.
 */
#include "x_observer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm::main::testing {

namespace {

Display* as_display(void* d) { return static_cast<Display*>(d); }

std::optional<std::string> window_name(Display* display, Window window) {
    char* name = nullptr;
    if (!XFetchName(display, window, &name) || !name) return std::nullopt;
    std::string out(name);
    XFree(name);
    return out;
}

// The mask's trailing zeros give the shift: mask 0xff0000 shifts by 16, so 0x123456 gives 0x12. A
// zero mask skips the loop, which would otherwise never end.
int channel(unsigned long value, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return static_cast<int>((value >> shift) & 0xff);
}

// A request that fails (a window gone meanwhile) reads as "nothing" instead of ending the test.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<XObserver> XObserver::open(const std::string& display) {
    // Xlib's default handler ends the process on a protocol error. This one holds for the whole
    // process, not just this connection.
    XSetErrorHandler(ignore_error);
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return nullptr;
    return std::unique_ptr<XObserver>(new XObserver(d));
}

XObserver::~XObserver() { XCloseDisplay(as_display(display_)); }

std::optional<unsigned long> XObserver::find_window(const std::string& title) {
    Display* display = as_display(display_);
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned count = 0;
    // Only direct children of the root are listed, so a window that a window manager has put in a
    // frame is not among them.
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count))
        return std::nullopt;
    std::optional<unsigned long> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        if (window_name(display, children[i]) == title) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

std::pair<int, int> XObserver::screen_size() {
    Display* display = as_display(display_);
    return {DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};
}

std::optional<std::pair<int, int>> XObserver::size(unsigned long window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(as_display(display_), window, &attributes)) return std::nullopt;
    return std::pair{attributes.width, attributes.height};
}

Rgb XObserver::pixel(unsigned long window, int x, int y) {
    XImage* image = XGetImage(as_display(display_), window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {};
    const unsigned long value = XGetPixel(image, 0, 0);
    Rgb rgb{channel(value, image->red_mask), channel(value, image->green_mask), channel(value, image->blue_mask)};
    XDestroyImage(image);
    return rgb;
}

void XObserver::request_close(unsigned long window) {
    Display* display = as_display(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    // XSendEvent only queues the request; without the flush it could stay in the client's buffer.
    XFlush(display);
}

}  // namespace qm::main::testing
