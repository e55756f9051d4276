#pragma once
// The seam between the backend-neutral application core and a windowing
// backend (GTK/WebKit, or the headless one). Application code never uses this
// header: it goes through App, Window and Builder.
//
// Threads: every Engine member except post(), is_main_thread(), observe_emit(),
// open_with_system() and reveal_in_folder() is called on the main thread.
// Every EngineHost member is called by the engine on the main thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app_hooks.h"
#include "framework/app_scheme.h"
#include "framework/config.h"
#include "framework/dialog.h"
#include "framework/invocation.h"
#include "framework/menu.h"
#include "framework/window.h"

namespace qm::framework {

// Changes of a window that the engine reports; unset fields did not change.
struct WindowChange {
    std::optional<std::string> url = std::nullopt;
    std::optional<std::string> title = std::nullopt;
    std::optional<bool> visible = std::nullopt;
    std::optional<bool> minimized = std::nullopt;
    std::optional<bool> focused = std::nullopt;
    std::optional<std::pair<double, double>> inner_size = std::nullopt;
};

// What the application core offers the engine.
class EngineHost {
public:
    virtual ~EngineHost() = default;

    // A page called a command. `url` is the page's URL as the engine reads it
    // (none when unreadable). `reply` receives the single answer and may be
    // called on any thread.
    virtual void on_invoke(const std::string& label, std::optional<std::string> url, bool sole_webview,
                           std::string command, Payload payload, Responder::Sink reply) = 0;
    // A top-frame navigation is about to happen; true lets it proceed.
    virtual bool on_navigation(const std::string& label, const std::string& url) = 0;
    virtual void on_new_window(const std::string& label, const std::string& url) = 0;
    virtual bool on_download_requested(const std::string& label, const std::string& url,
                                       const std::filesystem::path& destination) = 0;
    virtual void on_download_finished(const std::string& label, const std::string& url,
                                      const std::filesystem::path& destination, bool success) = 0;
    // A new document was committed in the top frame: page listeners are reset.
    virtual void on_document_started(const std::string& label) = 0;
    virtual void on_page_load(const std::string& label, PageLoadKind kind, const std::string& url) = 0;
    virtual void on_window_changed(const std::string& label, const WindowChange& change) = 0;
    // The window is gone (closed by the user or by close()).
    virtual void on_window_destroyed(const std::string& label) = 0;
    virtual void on_menu(const std::string& id, std::optional<std::string> window) = 0;
    // A predefined Quit item, or a signal that asks the program to end
    // (SIGTERM, SIGHUP, SIGINT), which each engine watches while its loop runs.
    virtual void on_quit_requested() = 0;
    virtual AppResponse on_app_request(const AppRequest& request) = 0;
    // Where persistent web data (local storage, cookies) is kept; none: in memory.
    virtual std::optional<std::filesystem::path> web_data_dir() const = 0;
    // Where downloads are proposed to go; none when unknown.
    virtual std::optional<std::filesystem::path> download_dir() const = 0;
    virtual const AppConfig& app_config() const = 0;
    virtual Menu current_menu() const = 0;

    // ---- the application's life, for an engine whose caller runs the loop
    //      step by step (the headless driver) rather than through run() ----
    // The loop runs: the setup hook, then the ready event, both to `handler`.
    virtual void start(RunEventHandler handler) = 0;
    // The code the application exited with; 0 while it runs.
    virtual int exit_code() const = 0;
    virtual bool restart_requested() const = 0;
    // Drops the handlers and windows, which may hold App handles, so that
    // the application can be freed.
    virtual void teardown() = 0;
};

class Engine {
public:
    virtual ~Engine() = default;

    // Called once, on the main thread, when the application is built.
    virtual void attach(std::weak_ptr<EngineHost> host) = 0;
    // Runs the event loop until quit(); calls on_ready once the loop runs.
    virtual void run(std::function<void()> on_ready) = 0;
    virtual void quit() = 0;
    // Runs fn on the main thread later. Any thread. False (and fn dropped) once
    // the loop has ended.
    virtual bool post(std::move_only_function<void()> fn) = 0;
    virtual bool is_main_thread() const = 0;
    // Runs fn at once when called on the main thread, unless the engine still
    // holds posted work that fn must not overtake; else posts it.
    virtual bool run_in_order(std::move_only_function<void()> fn) {
        if (!is_main_thread()) return post(std::move(fn));
        fn();
        return true;
    }
    // False when http://app.localhost must not be loaded (it would go to the network).
    virtual bool serves_http_app_alias() const = 0;

    // `url` is already resolved to an absolute URL.
    virtual std::expected<void, std::string> create_window(const WindowSpec& spec, const std::string& url) = 0;
    virtual void close_window(const std::string& label) = 0;
    // A window is about to be created (a backend is starting whose window
    // follows): the engine may start getting one ready now, for the next
    // create_window to take. Each start is matched by one end; once the last
    // hint has ended, whatever nobody took is dropped.
    virtual void window_hint_started() = 0;
    virtual void window_hint_ended() = 0;
    virtual void show_window(const std::string& label) = 0;
    virtual void hide_window(const std::string& label) = 0;
    virtual void focus_window(const std::string& label) = 0;
    virtual void unminimize_window(const std::string& label) = 0;
    virtual void set_window_title(const std::string& label, const std::string& title) = 0;
    virtual void set_window_size(const std::string& label, double width, double height) = 0;
    virtual void start_dragging(const std::string& label) = 0;
    virtual void toggle_maximize(const std::string& label) = 0;
    virtual void navigate(const std::string& label, const std::string& url) = 0;
    virtual void eval(const std::string& label, const std::string& script) = 0;
    // Hands an event to the page's listeners. `payload_json` is JSON text.
    virtual void deliver_event(const std::string& label, const std::string& event, const std::string& payload_json) = 0;
    // Told of every emit, whoever listens (the headless engine records them). Any thread.
    virtual void observe_emit(const std::optional<std::string>& target, const std::string& event,
                              const std::string& payload_json) {
        (void)target, (void)event, (void)payload_json;
    }
    // The application menu changed; every window's menu bar follows it.
    virtual void menu_changed() = 0;
    // Shows a dialog and calls done once with the answer (also when the loop ends).
    virtual void show_dialog(const DialogRequest& request, std::function<void(DialogAnswer)> done) = 0;

    // The system's default handler. Any thread.
    virtual std::expected<void, std::string> open_with_system(const std::string& target) = 0;
    virtual std::expected<void, std::string> reveal_in_folder(const std::filesystem::path& item) = 0;
    // Starts this executable again after the loop has ended (restart()).
    virtual void restart_process() = 0;
};

}  // namespace qm::framework
