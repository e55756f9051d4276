#pragma once
// The shared inside of App: what the handles point at and what the engine
// reports to. Only the framework's own files include this; an engine sees the
// core only as its EngineHost.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/engine.h"

namespace qm::framework {

// Whether `name` may name an event: letters, digits, '-', '/', ':' and '_'.
bool is_event_name(std::string_view name);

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
    bool dialogs = false;
    work::RuntimeOptions runtime_options;
    std::shared_ptr<platform::Clock> clock;
    net::TestTransport https_test_transport;
    std::optional<std::filesystem::path> resource_dir;
};

// The engine's current view of a window, as the core keeps it for the getters.
struct WindowView {
    std::string url;
    std::string title;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    double width = 0, height = 0;
};

class AppCore final : public EngineHost, public std::enable_shared_from_this<AppCore> {
public:
    // Makes the core and attaches it to the engine.
    static std::shared_ptr<AppCore> create(AppConfig config, AppParts parts, std::shared_ptr<Engine> engine);
    ~AppCore() override;
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    App app() { return App(shared_from_this()); }

    // ---- what the handles read ----
    const AppConfig& config() const { return config_; }
    const Paths& paths() const { return paths_; }
    work::Runtime& runtime() { return *runtime_; }
    platform::Clock& clock() const { return *parts_.clock; }
    const net::TestTransport& https_test_transport() const { return parts_.https_test_transport; }
    const Dialogs* dialogs() const { return dialogs_ ? &*dialogs_ : nullptr; }
    CapabilityTable& capabilities() { return capabilities_; }
    void* find_state(const std::type_info& type) const;
    std::vector<std::string> managed_state_names() const;
    std::pair<std::type_index, std::shared_ptr<void>> updater_slot() const;

    // ---- threads ----
    bool is_main_thread() const;
    // Runs fn on the main thread later; false once the loop has ended.
    bool post(std::move_only_function<void()> fn);

    // ---- windows ----
    // Main thread only (std::logic_error elsewhere).
    std::expected<Window, std::string> create_window(WindowSpec spec);
    bool has_window(const std::string& label) const;
    std::vector<std::string> window_labels() const;  // in creation order
    // Tells the engine, on the main thread, that a window hint started or
    // ended: a start given on the main thread at once, everything else
    // posted, so each hint's end comes after its start. Any thread.
    void window_hint(bool started);
    std::optional<WindowView> window_view(const std::string& label) const;
    // Changes the kept title now, so that a title() right after sees it from any thread.
    void note_title(const std::string& label, const std::string& title);
    // Runs op now on the main thread, or posts it; fails when the window does not exist.
    std::expected<void, std::string> window_op(const std::string& label, std::function<void(Engine&)> op);

    // ---- events, menu, dialogs, opener ----
    void emit_event(std::optional<std::string> target, std::string event, std::string payload);
    void set_menu(Menu menu);
    // Main thread.
    void show_dialog(const DialogRequest& request, std::function<void(DialogAnswer)> done);
    std::expected<void, std::string> open_with_system(const std::string& target);
    std::expected<void, std::string> reveal_in_folder(const std::filesystem::path& item);

    // ---- for the built-in page commands ----
    void set_listening(const std::string& label, const std::string& event, bool listening);
    void start_dragging(const std::string& label);
    void toggle_maximize(const std::string& label);

    // ---- life ----
    // Ends the application (see App::exit); any thread.
    void exit(int code);
    void restart();
    bool exiting() const { return exiting_.load(); }
    // Runs the engine's loop on the calling thread; see App::run.
    int run(RunEventHandler handler);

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
    const AppConfig& app_config() const override { return config_; }
    Menu current_menu() const override;
    void start(RunEventHandler handler) override;
    int exit_code() const override { return exit_code_.load(); }
    bool restart_requested() const override { return restart_requested_.load(); }
    void teardown() override;

private:
    // What the core keeps of a window; the handlers given at creation never change.
    struct WindowEntry {
        WindowSpec spec;
        WindowView view;                  // under windows_m_
        std::set<std::string> listening;  // events the current document listens to, under windows_m_
    };

    AppCore(AppConfig config, AppParts parts, std::shared_ptr<Engine> engine);

    std::shared_ptr<WindowEntry> find_window(const std::string& label) const;
    void update_window(const std::string& label, const std::function<void(WindowEntry&)>& change);
    void fire(const RunEvent& event);
    // Ends the application on the main thread.
    void request_exit(int code);

    const AppConfig config_;
    AppParts parts_;
    const Paths paths_;
    const std::shared_ptr<Engine> engine_;
    const std::unique_ptr<work::Runtime> runtime_;
    std::optional<Dialogs> dialogs_;
    CapabilityTable capabilities_;

    mutable std::mutex menu_m_;
    Menu menu_;

    mutable std::mutex windows_m_;
    std::vector<std::pair<std::string, std::shared_ptr<WindowEntry>>> windows_;  // creation order

    std::atomic<bool> exiting_{false};
    std::atomic<bool> restart_requested_{false};
    std::atomic<int> exit_code_{0};

    std::mutex run_m_;
    RunEventHandler run_handler_;
};

}  // namespace qm::framework
