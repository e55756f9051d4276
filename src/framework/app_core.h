#pragma once
// The shared inside of App: what the handles point at and what the engines
// report to. Only the framework's own files and backends include this.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/engine.h"

namespace qm::framework {

// Writes the message and a line feed to standard error and ends the process
// with exit code 101.
[[noreturn]] void fatal(std::string_view message);

// What the builder collects and hands over to the core as a whole.
struct AppParts {
    struct StateEntry {
        std::type_index type;
        std::string name;
        std::shared_ptr<void> ptr;
    };
    std::vector<StateEntry> states;
    std::type_index updater_type{typeid(void)};
    std::shared_ptr<void> updater;
    CommandHandler command_handler;
    SetupHook setup_hook;
    MenuListener menu_listener;
    AppSchemeHandler app_scheme;
    bool exit_on_last_window_closed = true;
};

class AppCore : public EngineHost, public AppParts, public std::enable_shared_from_this<AppCore> {
public:

    // What the core keeps of a window; the handlers given at creation never change.
    struct WindowEntry {
        WindowSpec spec;
        // The engine's current view of the window, under AppCore::windows_m.
        std::string url;
        std::string title;
        bool visible = true;
        bool minimized = false;
        bool focused = false;
        double width = 0, height = 0;
        std::set<std::string> listening;  // events the current document listens to
    };

    AppCore(AppConfig config, std::optional<std::filesystem::path> resource_dir, std::shared_ptr<Engine> engine,
            RuntimeOptions runtime_options);
    ~AppCore() override;

    App app() { return App(shared_from_this()); }

    // ---- run ----
    // Fires the setup hook and the ready event (the engine calls this once its loop runs).
    void start(RunEventHandler handler);
    // Ends the application on the main thread (see App::exit).
    void request_exit(int code);
    // Drops handlers and windows, which may hold App handles, so the core can be freed.
    void teardown();

    // ---- windows ----
    std::shared_ptr<WindowEntry> find_window(const std::string& label) const;
    // Runs op now on the main thread, or posts it; fails when the window does not exist.
    std::expected<void, std::string> window_op(const std::string& label, std::function<void(Engine&)> op);
    void update_window(const std::string& label, const std::function<void(WindowEntry&)>& change);
    void emit_event(std::optional<std::string> target, std::string event, std::string payload);

    // ---- EngineHost ----
    void on_invoke(const std::string& label, std::optional<std::string> url, bool sole_webview, std::string command,
                   Payload payload, Responder::Sink reply) override;
    bool on_navigation(const std::string& label, const std::string& url) override;
    void on_new_window(const std::string& label, const std::string& url) override;
    bool on_download_requested(const std::string& label, const std::string& url,
                               const std::filesystem::path& destination) override;
    void on_download_finished(const std::string& label, const std::string& url,
                              const std::filesystem::path& destination, bool success) override;
    void on_document_started(const std::string& label) override;
    void on_page_load(const std::string& label, PageLoadKind kind, const std::string& url) override;
    void on_window_changed(const std::string& label, const WindowChange& change) override;
    void on_window_destroyed(const std::string& label) override;
    void on_menu(const std::string& id, std::optional<std::string> window) override;
    void on_quit_requested() override;
    AppResponse on_app_request(const AppRequest& request) override;
    std::optional<std::filesystem::path> web_data_dir() const override;
    std::optional<std::filesystem::path> download_dir() const override;
    const AppConfig& app_config() const override { return config; }
    Menu current_menu() const override;

    // ---- set up by Builder before the core is shared ----
    AppConfig config;
    Paths paths;
    std::shared_ptr<Engine> engine;
    std::unique_ptr<Runtime> runtime;
    std::optional<Dialogs> dialogs;
    CapabilityTable capabilities;

    mutable std::mutex menu_m;
    Menu menu;

    mutable std::mutex windows_m;
    std::vector<std::pair<std::string, std::shared_ptr<WindowEntry>>> windows;  // creation order

    std::atomic<bool> exiting{false};
    std::atomic<bool> restart_requested{false};
    std::atomic<int> exit_code{0};

private:
    void fire(const RunEvent& event);
    void handle_builtin(const Caller& caller, const std::string& command, const Payload& payload,
                        Responder responder);
    RunEventHandler run_handler_;
    std::mutex run_m_;
};

}  // namespace qm::framework
