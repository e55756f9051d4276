#pragma once
// Collects what the application is made of (managed states, handlers, the
// app-origin answerer, options) and builds the App on an engine. See app.h
// for the whole picture.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "framework/app_hooks.h"
#include "framework/app_scheme.h"
#include "framework/config.h"
#include "work/runtime.h"
#include "net/https_client.h"
#include "platform/clock.h"

namespace qm::framework {

class App;
class Engine;
struct AppParts;

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Registers a state of type T, constructed from args; fatal when T is
    // already registered.
    template <class T, class... Args>
    Builder& manage(Args&&... args) {
        add_state(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
        return *this;
    }

    Builder& dialogs();
    // Keeps an updater object for App::updater<T>().
    template <class T>
    Builder& updater(std::shared_ptr<T> updater) {
        set_updater(std::type_index(typeid(T)), std::move(updater));
        return *this;
    }
    Builder& on_command(CommandHandler handler);
    // Runs once on the main thread when the loop is ready, before the ready
    // event; an error ends the process (fatal, exit code 101, with its text).
    Builder& setup(SetupHook hook);
    Builder& on_menu_event(MenuListener listener);
    Builder& app_scheme(AppSchemeHandler handler);
    // Default true: closing the last window exits with code 0.
    Builder& exit_on_last_window_closed(bool yes);
    Builder& runtime_options(work::RuntimeOptions options);
    // The application's clock (App::clock()), which its runtime's timers
    // follow too unless the runtime options name a clock of their own.
    // Default: the real clock.
    Builder& clock(std::shared_ptr<platform::Clock> clock);
    // How the application's HTTPS requests reach TLS stand-ins (tests and the
    // headless driver only). Default: none.
    Builder& https_test_transport(net::TestTransport transport);
    // Replaces the executable's folder as resource folder (tests, self-check).
    Builder& resource_dir(std::filesystem::path dir);

    // Call on the thread that will run the application. The builder is empty
    // again afterwards.
    std::expected<App, std::string> build(AppConfig config, std::shared_ptr<Engine> engine);

private:
    void add_state(const std::type_info& type, std::shared_ptr<void> state);
    void set_updater(std::type_index type, std::shared_ptr<void> updater);
    std::unique_ptr<AppParts> parts_;
};

}  // namespace qm::framework
