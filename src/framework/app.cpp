/*
 * Forwards the application's calls to a shared core, which holds the windows, capabilities, menu
 * and other state. Some arguments are checked here first, such as event names, JSON payloads, URLs
 * and absolute paths, and come back as error texts when they fail. post_and_wait has logic of its
 * own: it blocks the caller until a closure posted to the core has run or been dropped.
 */
#include "framework/app.h"

#include <nlohmann/json.hpp>

#include "framework/app_core.h"

namespace qm::framework {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> check_event(std::string_view event, const std::string& payload_json) {
    if (!is_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
    // This checks the syntax without throwing, so a bad payload comes back as an error text.
    if (!nlohmann::json::accept(payload_json))
        return std::unexpected("the payload of " + std::string(event) + " is not JSON");
    return {};
}

}  // namespace

const AppConfig& App::config() const { return core_->config(); }

void* App::find_state(const std::type_info& type) const { return core_->find_state(type); }

std::vector<std::string> App::managed_state_names() const { return core_->managed_state_names(); }

std::pair<std::type_index, std::shared_ptr<void>> App::updater_slot() const { return core_->updater_slot(); }

const Paths& App::path() const { return core_->paths(); }

std::expected<Window, std::string> App::create_window(WindowSpec spec) const {
    return core_->create_window(std::move(spec));
}

std::optional<Window> App::get_window(std::string_view label) const {
    if (!core_->has_window(std::string(label))) return std::nullopt;
    return Window(core_, std::string(label));
}

std::vector<std::string> App::window_labels() const { return core_->window_labels(); }

WindowHint App::expect_window() const {
    core_->window_hint(true);
    return WindowHint(core_);
}

std::expected<void, std::string> App::emit(std::string_view event, std::string payload_json) const {
    if (auto checked = check_event(event, payload_json); !checked) return checked;
    core_->emit_event(std::nullopt, std::string(event), std::move(payload_json));
    return {};
}

std::expected<void, std::string> App::emit_to(std::string_view label, std::string_view event,
                                              std::string payload_json) const {
    if (auto checked = check_event(event, payload_json); !checked) return checked;
    core_->emit_event(std::string(label), std::string(event), std::move(payload_json));
    return {};
}

std::expected<void, std::string> App::add_capability(Capability capability) const {
    return core_->capabilities().add(std::move(capability));
}

std::vector<Capability> App::capabilities() const { return core_->capabilities().list(); }

void App::set_menu(Menu menu) const { core_->set_menu(std::move(menu)); }

Menu App::menu() const { return core_->current_menu(); }

const Dialogs& App::dialogs() const {
    const Dialogs* dialogs = core_->dialogs();
    // With no dialogs installed this takes the fatal path instead of returning an error, so a
    // caller that may run without them asks has_dialogs first.
    if (!dialogs) detail::fatal_state_missing(typeid(Dialogs));
    return *dialogs;
}

bool App::has_dialogs() const { return core_->dialogs() != nullptr; }

std::expected<void, std::string> App::open_url(std::string_view url) const {
    auto parsed = qm::net::Url::parse(url);
    if (!parsed) return std::unexpected("not a URL: " + std::string(url));
    return core_->open_with_system(parsed->href());
}

std::expected<void, std::string> App::open_path(const fs::path& path) const {
    // A relative path would depend on the process's working directory, so it is refused.
    if (!path.is_absolute()) return std::unexpected("not an absolute path: " + path.string());
    return core_->open_with_system(path.string());
}

std::expected<void, std::string> App::reveal_item(const fs::path& item) const {
    if (!item.is_absolute()) return std::unexpected("not an absolute path: " + item.string());
    return core_->reveal_in_folder(item);
}

bool App::is_main_thread() const { return core_->is_main_thread(); }

std::expected<void, std::string> App::run_on_main_thread(std::move_only_function<void()> fn) const {
    // Success means only that the closure was accepted; it may not have run yet.
    if (!core_->post(std::move(fn))) return std::unexpected("the main thread is not running");
    return {};
}

// Returns true when fn ran to its end and false when the closure was dropped first, for example
// because the core did not take it. There is no time limit. The Signal is shared because the
// waiter can wake and return while finish is still about to call notify_all; the other references
// keep the condition variable alive until then.
bool App::post_and_wait(std::move_only_function<void()> fn) const {
    struct Signal {
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        bool ran = false;
        void finish(bool did_run) {
            {
                std::lock_guard lock(m);
                // The first call wins. After a normal run, finish(true) is followed by the guard's
                // finish(false), which must not turn ran back to false.
                if (finished) return;
                finished = true;
                ran = did_run;
            }
            cv.notify_all();
        }
    };
    // Finishes the wait when the posted closure is dropped without running.
    struct DropGuard {
        explicit DropGuard(std::shared_ptr<Signal> s) : signal(std::move(s)) {}
        DropGuard(const DropGuard&) = delete;
        ~DropGuard() { signal->finish(false); }
        std::shared_ptr<Signal> signal;
    };
    auto signal = std::make_shared<Signal>();
    auto guard = std::make_shared<DropGuard>(signal);
    core_->post([fn = std::move(fn), guard, signal]() mutable {
        fn();
        signal->finish(true);
    });
    // The closure must hold the last reference to the guard. If this one stayed, dropping the
    // closure would not destroy the guard, and the wait below would never end.
    guard.reset();
    std::unique_lock lock(signal->m);
    signal->cv.wait(lock, [&] { return signal->finished; });
    return signal->ran;
}

work::Runtime& App::runtime() const { return core_->runtime(); }
platform::Clock& App::clock() const { return core_->clock(); }
const net::TestTransport& App::https_test_transport() const { return core_->https_test_transport(); }

void App::exit(int code) const { core_->exit(code); }

void App::restart() const { core_->restart(); }

bool App::exiting() const { return core_->exiting(); }

int App::run(RunEventHandler on_run_event) const { return core_->run(std::move(on_run_event)); }

std::optional<App> WeakApp::lock() const {
    // The App returned holds a strong reference, so the core lives at least as long as it does.
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return App(std::move(core));
}

}  // namespace qm::framework
