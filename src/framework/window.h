#pragma once
// Windows, one web view each, identified by a unique label.
//
// Create a window with App::create_window(spec) ON THE MAIN THREAD (from a
// worker, wrap it in App::invoke_on_main_thread). Every Window operation may
// be called from any thread: off the main thread it is posted there and
// returns at once (success means "the window existed when asked"). The
// getters read a copy that the engine keeps current, so they never wait.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/url.h"

namespace qm::framework {

class Window;

enum class PageLoadKind { started, finished };

// A download of a window's page.
struct DownloadRequested {
    qm::net::Url url = {};
    std::filesystem::path destination = {};  // proposed: the Downloads folder and the suggested name
};
struct DownloadFinished {
    qm::net::Url url = {};
    std::filesystem::path destination = {};
    bool success = false;
};

// A page's request to open a new window (a target="_blank" link, window.open).
struct NewWindowRequest {
    std::string url = {};  // as the page asked; may be empty or unparsable
    std::string opener_label = {};
    std::optional<std::string> opener_url = {};
};

// Navigation guard: called on the main thread for every navigation of the
// window after its first page (links, scripts, redirects and navigate()
// alike); true lets it proceed. A URL that does not parse is refused without
// asking. WebKit cannot tell a sub-frame's navigation from the top frame's,
// so on GTK the guard is asked for frames as well.
using NavigationGuard = std::function<bool(const qm::net::Url& url)>;
// New windows are never opened; the handler is only told of the request.
using NewWindowHandler = std::function<void(const NewWindowRequest& request)>;
// Answers whether a requested download may proceed (its destination is not
// changed); the answer to DownloadFinished has no effect. A requested download
// whose URL does not parse is refused without asking. Without a handler,
// downloads proceed.
using DownloadRequestHandler = std::function<bool(const Window& window, const DownloadRequested& download)>;
using DownloadFinishedHandler = std::function<void(const Window& window, const DownloadFinished& download)>;
// Told when a page of the top frame starts and finishes loading.
using PageLoadHook = std::function<void(const Window& window, PageLoadKind kind, const std::string& url)>;

struct WindowSpec {
    std::string label = {};
    // An app page path ("starting.html", "shell/index.html?x=1"), resolved
    // against app://localhost/, or an absolute URL ("http://127.0.0.1:4100/").
    std::string url = {};
    std::string title = {};
    double width = 800;  // inner size, logical pixels
    double height = 600;
    std::optional<double> min_width = {};
    std::optional<double> min_height = {};
    bool centered = false;
    bool visible = true;
    // False: the user cannot close the window (no close button, the window
    // manager's close request is refused); Window::close() still closes it.
    bool closable = true;
    // Run in the top frame at the start of every document, before its own
    // scripts, after the framework's page bridge.
    std::vector<std::string> init_scripts = {};
    NavigationGuard on_navigation = {};
    NewWindowHandler on_new_window = {};
    DownloadRequestHandler on_download = {};
    DownloadFinishedHandler on_download_finished = {};
    PageLoadHook on_page_load = {};
};

// The URL a WindowSpec::url stands for: absolute URLs unchanged, page paths on the app origin.
std::string resolve_window_url(const std::string& url);

class AppCore;

// A cheap handle to a window by label; it may outlive the window, in which
// case the operations fail with "window {label} not found".
class Window {
public:
    const std::string& label() const { return label_; }
    bool exists() const;

    std::expected<void, std::string> show() const;
    std::expected<void, std::string> hide() const;
    std::expected<void, std::string> set_focus() const;
    std::expected<void, std::string> unminimize() const;
    std::expected<void, std::string> close() const;
    std::expected<void, std::string> set_title(std::string title) const;
    std::expected<void, std::string> set_size(double width, double height) const;
    // Loads the URL (page path or absolute URL as in WindowSpec::url); the guard decides as for any navigation.
    std::expected<void, std::string> navigate(std::string url) const;
    // Runs a script in the top frame; its result and errors are not reported.
    std::expected<void, std::string> eval(std::string script) const;

    // The page's current URL text; an error when the window is gone or has no URL yet.
    std::expected<std::string, std::string> url() const;
    // The same, parsed; an error also when it does not parse.
    std::expected<qm::net::Url, std::string> parsed_url() const;
    std::expected<std::string, std::string> title() const;
    std::expected<bool, std::string> is_minimized() const;
    std::expected<bool, std::string> is_visible() const;
    std::expected<std::pair<double, double>, std::string> inner_size() const;

private:
    friend class AppCore;
    friend class App;
    Window(std::shared_ptr<AppCore> core, std::string label);

    std::shared_ptr<AppCore> core_;
    std::string label_;
};

}  // namespace qm::framework
