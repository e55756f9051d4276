#pragma once
// The application: built once with Builder, then run on the main thread.
//
//   qm::framework::Builder builder;
//   builder.dialogs()
//          .manage<Backend>()                    // managed states, by type
//          .on_command(invoke_dispatch)          // every page call
//          .setup(setup_app)                     // once, when the loop is ready
//          .on_menu_event(handle_app_menu_event)
//          .app_scheme(answer_bundle);           // app://localhost/...
//   auto app = builder.build(config, qm::framework::gtk::make_engine());
//   int code = app->run(on_run_event);           // returns when the application exits
//
// App is a cheap handle (shared inside); copy it into threads and tasks
// freely. A handler that the application itself keeps (a window's hook)
// holds a WeakApp instead, so the two do not keep each other alive. Every
// member is safe to call from any thread unless it says otherwise.
//
// Fatal programming errors (message on standard error, exit code 101): a state
// type managed twice or looked up without being managed (the message names
// the type), dialogs() without Builder::dialogs(), a setup hook that fails
// (its text is in the message).

#include <condition_variable>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "framework/app_hooks.h"
#include "framework/app_scheme.h"
#include "framework/builder.h"
#include "framework/capability.h"
#include "framework/config.h"
#include "framework/dialog.h"
#include "framework/invocation.h"
#include "framework/menu.h"
#include "framework/paths.h"
#include "framework/state_faults.h"
#include "framework/window.h"
#include "framework/window_hint.h"
#include "work/runtime.h"

namespace qm::framework {

class AppCore;
class WeakApp;

class App {
public:
    const AppConfig& config() const;

    // ---- managed states -------------------------------------------------
    // The state registered with Builder::manage<T>; fatal when there is none.
    template <class T>
    T& state() const {
        if (T* p = try_state<T>()) return *p;
        detail::fatal_state_missing(typeid(T));
    }
    template <class T>
    T* try_state() const {
        return static_cast<T*>(find_state(typeid(T)));
    }
    // The managed types, demangled, in registration order.
    std::vector<std::string> managed_state_names() const;

    // ---- folders ----------------------------------------------------------
    const Paths& path() const;

    // ---- windows ----------------------------------------------------------
    // MAIN THREAD ONLY (std::logic_error elsewhere). Fails when the label is
    // taken or the engine cannot make the window.
    std::expected<Window, std::string> create_window(WindowSpec spec) const;
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<std::string> window_labels() const;  // in creation order
    // Says that a window is about to be created, for as long as the handle
    // lasts (see window_hint.h).
    WindowHint expect_window() const;

    // ---- events -----------------------------------------------------------
    // Sends an event to the listeners of every window (emit) or of one window
    // (emit_to). `payload_json` is JSON text. Event names are made of letters,
    // digits, '-', '/', ':' and '_'.
    std::expected<void, std::string> emit(std::string_view event, std::string payload_json) const;
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string payload_json) const;

    // ---- capabilities -----------------------------------------------------
    // See capability.h. Adding an identifier again replaces the earlier grant.
    std::expected<void, std::string> add_capability(Capability capability) const;
    std::vector<Capability> capabilities() const;

    // ---- menu -------------------------------------------------------------
    // Starts as default_app_menu(config()).
    void set_menu(Menu menu) const;
    Menu menu() const;

    // ---- dialogs ----------------------------------------------------------
    // Fatal when Builder::dialogs() was not called. See dialog.h.
    const Dialogs& dialogs() const;
    bool has_dialogs() const;

    // ---- opener -----------------------------------------------------------
    // The system's default handler for a URL or a path ("xdg-open", started
    // with an argument vector, never through a shell).
    std::expected<void, std::string> open_url(std::string_view url) const;
    std::expected<void, std::string> open_path(const std::filesystem::path& path) const;
    // Shows the folder that holds the item.
    std::expected<void, std::string> reveal_item(const std::filesystem::path& item) const;

    // ---- threads ----------------------------------------------------------
    bool is_main_thread() const;
    // Runs fn on the main thread later (FIFO with the window operations posted
    // from the same thread). Fails once the event loop has ended.
    std::expected<void, std::string> run_on_main_thread(std::move_only_function<void()> fn) const;
    // Runs fn on the main thread and waits for its result (directly when
    // called there). An exception of fn is rethrown here. Never call it from
    // a thread the main thread is waiting for.
    template <class F>
    auto invoke_on_main_thread(F fn) const -> std::expected<std::invoke_result_t<F&>, std::string>;
    work::Runtime& runtime() const;

    // ---- test seams ---------------------------------------------------------
    // The clock the application's timed work reads and sleeps on (the real
    // one unless its builder was given another), and how its HTTPS requests
    // reach TLS stand-ins (empty unless a test or the headless driver gave
    // one). Work without the application at hand gets them from its caller.
    platform::Clock& clock() const;
    const net::TestTransport& https_test_transport() const;

    // ---- updater slot -----------------------------------------------------
    template <class T>
    std::shared_ptr<T> updater() const {
        auto [type, ptr] = updater_slot();
        if (!ptr || type != std::type_index(typeid(T))) return nullptr;
        return std::static_pointer_cast<T>(ptr);
    }

    // ---- lifecycle --------------------------------------------------------
    // Ends the application: exit_requested, then exit (once), then the loop
    // stops and run() returns `code`. Later calls do nothing.
    void exit(int code) const;
    // exit(0), then the executable starts again with the same arguments.
    void restart() const;
    bool exiting() const;

    // Runs the event loop on the calling thread, which becomes the main
    // thread; returns the exit code when the application has ended.
    int run(RunEventHandler on_run_event) const;

private:
    friend class AppCore;
    friend class WeakApp;
    explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    void* find_state(const std::type_info& type) const;
    std::pair<std::type_index, std::shared_ptr<void>> updater_slot() const;
    // Blocks until fn ran on the main thread; false when it was dropped instead.
    bool post_and_wait(std::move_only_function<void()> fn) const;

    std::shared_ptr<AppCore> core_;
};

// Holds an application without keeping it alive: for handlers that the
// application itself keeps (a window's hooks), which would otherwise keep
// their own application from ever being freed.
class WeakApp {
public:
    WeakApp() = default;
    explicit WeakApp(const App& app) : core_(app.core_) {}

    // The application while it is still there.
    std::optional<App> lock() const;

private:
    std::weak_ptr<AppCore> core_;
};

template <class F>
auto App::invoke_on_main_thread(F fn) const -> std::expected<std::invoke_result_t<F&>, std::string> {
    using R = std::invoke_result_t<F&>;
    if (is_main_thread()) {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    }
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        const bool ran = post_and_wait([&] {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (!ran) return std::unexpected("the main thread is not running");
        if (error) std::rethrow_exception(error);
        return {};
    } else {
        std::optional<R> result;
        const bool ran = post_and_wait([&] {
            try {
                result.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (!ran) return std::unexpected("the main thread is not running");
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}  // namespace qm::framework
