#include "framework/app.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "framework/app_core.h"

namespace qm::framework {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- fatal errors

[[noreturn]] void fatal(std::string_view message) {
    std::fflush(stdout);
    std::cerr << message << '\n';
    std::cerr.flush();
    std::_Exit(101);
}

namespace detail {

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && demangled) ? demangled : type.name();
    std::free(demangled);
    return out;
}

void fatal_state_missing(const std::type_info& type) {
    const std::string name = type_name(type);
    fatal("state not managed for type " + name + "; register it with Builder::manage<" + name + ">() before use");
}

}  // namespace detail

namespace {

void report(std::string_view context, std::string_view error) { std::cerr << context << ": " << error << '\n'; }

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

std::optional<qm::net::Url> parse_url(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = qm::net::Url::parse(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

// ---------------------------------------------------------------- AppCore

AppCore::AppCore(AppConfig cfg, std::optional<fs::path> resource_dir, std::shared_ptr<Engine> eng,
                 RuntimeOptions runtime_options)
    : config(std::move(cfg)),
      paths(config, std::move(resource_dir)),
      engine(std::move(eng)),
      runtime(std::make_unique<Runtime>(std::move(runtime_options))),
      menu(default_app_menu(config)) {}

AppCore::~AppCore() = default;

void AppCore::fire(const RunEvent& event) {
    RunEventHandler handler;
    {
        std::lock_guard lock(run_m_);
        handler = run_handler_;
    }
    if (!handler) return;
    try {
        handler(app(), event);
    } catch (const std::exception& e) {
        report("run-event handler failed", e.what());
    }
}

void AppCore::start(RunEventHandler handler) {
    {
        std::lock_guard lock(run_m_);
        run_handler_ = std::move(handler);
    }
    if (setup_hook) {
        App handle = app();
        std::expected<void, std::string> result;
        try {
            result = setup_hook(handle);
        } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
        }
        if (!result) fatal("error while running setup hook: " + result.error());
    }
    fire({RunEventKind::ready, 0});
}

void AppCore::request_exit(int code) {
    if (exiting.exchange(true)) return;
    exit_code = code;
    fire({RunEventKind::exit_requested, code});
    fire({RunEventKind::exit, code});
    // Remaining windows go away with the application.
    std::vector<std::string> labels;
    {
        std::lock_guard lock(windows_m);
        for (const auto& [label, entry] : windows) labels.push_back(label);
    }
    for (const auto& label : labels) engine->close_window(label);
    runtime->shutdown();
    engine->quit();
}

void AppCore::teardown() {
    {
        std::lock_guard lock(run_m_);
        run_handler_ = nullptr;
    }
    std::vector<std::pair<std::string, std::shared_ptr<WindowEntry>>> gone;
    {
        std::lock_guard lock(windows_m);
        gone.swap(windows);
    }
    gone.clear();
    runtime->shutdown();
    command_handler = nullptr;
    setup_hook = nullptr;
    menu_listener = nullptr;
    app_scheme = nullptr;
}

std::shared_ptr<AppCore::WindowEntry> AppCore::find_window(const std::string& label) const {
    std::lock_guard lock(windows_m);
    for (const auto& [l, entry] : windows)
        if (l == label) return entry;
    return nullptr;
}

std::expected<void, std::string> AppCore::window_op(const std::string& label, std::function<void(Engine&)> op) {
    if (!find_window(label)) return std::unexpected("window " + label + " not found");
    if (engine->is_main_thread()) {
        op(*engine);
        return {};
    }
    std::weak_ptr<AppCore> weak = shared_from_this();
    const bool posted = engine->post([weak, label, op = std::move(op)] {
        auto self = weak.lock();
        if (self && self->find_window(label)) op(*self->engine);
    });
    if (!posted) return std::unexpected("the main thread is not running");
    return {};
}

void AppCore::update_window(const std::string& label, const std::function<void(WindowEntry&)>& change) {
    std::lock_guard lock(windows_m);
    for (auto& [l, entry] : windows)
        if (l == label) change(*entry);
}

void AppCore::emit_event(std::optional<std::string> target, std::string event, std::string payload) {
    engine->observe_emit(target, event, payload);
    auto deliver = [weak = std::weak_ptr<AppCore>(shared_from_this()), target, event, payload] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<std::string> recipients;
        {
            std::lock_guard lock(self->windows_m);
            for (const auto& [label, entry] : self->windows)
                if ((!target || *target == label) && entry->listening.contains(event)) recipients.push_back(label);
        }
        for (const auto& label : recipients) self->engine->deliver_event(label, event, payload);
    };
    if (engine->is_main_thread())
        deliver();
    else
        engine->post(std::move(deliver));
}

// Built-in page commands: the framework's own, guarded by capabilities.
void AppCore::handle_builtin(const Caller& caller, const std::string& command, const Payload& payload,
                             Responder responder) {
    struct Builtin {
        std::string_view name;
        std::string_view permission;
    };
    static constexpr Builtin builtins[] = {
        {"core:event|listen", kPermissionListen},
        {"core:event|unlisten", kPermissionUnlisten},
        {"core:window|start_dragging", kPermissionStartDragging},
        {"core:window|internal_toggle_maximize", kPermissionToggleMaximize},
    };
    const Builtin* found = nullptr;
    for (const auto& b : builtins)
        if (b.name == command) found = &b;
    if (!found) {
        responder.reject_message("Command " + command + " not found");
        return;
    }
    if (!capabilities.permits(caller, found->permission)) {
        responder.reject_message(command + " not allowed on window \"" + caller.label + "\"; the permission " +
                                 std::string(found->permission) + " is not granted");
        return;
    }
    if (command == "core:window|start_dragging") {
        engine->start_dragging(caller.label);
        responder.resolve_null();
        return;
    }
    if (command == "core:window|internal_toggle_maximize") {
        engine->toggle_maximize(caller.label);
        responder.resolve_null();
        return;
    }
    // listen / unlisten {"event": name}
    std::string event;
    if (const auto* text = std::get_if<std::string>(&payload)) {
        const auto args = nlohmann::json::parse(*text, nullptr, false);
        if (args.is_object() && args.contains("event") && args["event"].is_string()) event = args["event"];
    }
    if (!valid_event_name(event)) {
        responder.reject_message("invalid args `event` for command `" + command + "`");
        return;
    }
    const bool listen = command == "core:event|listen";
    update_window(caller.label, [&](WindowEntry& w) {
        if (listen)
            w.listening.insert(event);
        else
            w.listening.erase(event);
    });
    responder.resolve_null();
}

void AppCore::on_invoke(const std::string& label, std::optional<std::string> url, bool sole_webview,
                        std::string command, Payload payload, Responder::Sink reply) {
    Caller caller{label, parse_url(url), sole_webview};
    Responder responder(command, std::move(reply));
    if (command.starts_with("core:")) {
        handle_builtin(caller, command, payload, std::move(responder));
        return;
    }
    Invocation call{command, std::move(caller), std::move(payload), std::move(responder)};
    bool handled = false;
    if (command_handler) {
        try {
            handled = command_handler(app(), call);
        } catch (const std::exception& e) {
            if (call.responder.valid()) call.responder.reject_message(e.what());
            return;
        } catch (...) {
            if (call.responder.valid()) call.responder.reject_message("command " + command + " failed");
            return;
        }
    }
    if (!handled && call.responder.valid()) call.responder.reject_message("Command " + command + " not found");
}

bool AppCore::on_navigation(const std::string& label, const std::string& url) {
    auto parsed = qm::net::Url::parse(url);
    if (!parsed) return false;
    auto entry = find_window(label);
    bool allowed = true;
    if (entry && entry->spec.on_navigation) {
        try {
            allowed = entry->spec.on_navigation(*parsed);
        } catch (const std::exception& e) {
            report("navigation guard failed", e.what());
            allowed = false;
        }
    }
    // The http spelling of the app origin would go to the network here.
    if (allowed && is_app_http_alias_url(*parsed) && !engine->serves_http_app_alias()) allowed = false;
    return allowed;
}

void AppCore::on_new_window(const std::string& label, const std::string& url) {
    auto entry = find_window(label);
    if (!entry || !entry->spec.on_new_window) return;
    NewWindowRequest request{url, label, std::nullopt};
    {
        std::lock_guard lock(windows_m);
        if (!entry->url.empty()) request.opener_url = entry->url;
    }
    try {
        entry->spec.on_new_window(request);
    } catch (const std::exception& e) {
        report("new-window handler failed", e.what());
    }
}

bool AppCore::on_download_requested(const std::string& label, const std::string& url, const fs::path& destination) {
    auto parsed = qm::net::Url::parse(url);
    if (!parsed) return false;
    auto entry = find_window(label);
    if (!entry || !entry->spec.on_download) return true;
    try {
        return entry->spec.on_download(Window(shared_from_this(), label), DownloadRequested{*parsed, destination});
    } catch (const std::exception& e) {
        report("download handler failed", e.what());
        return false;
    }
}

void AppCore::on_download_finished(const std::string& label, const std::string& url, const fs::path& destination,
                                   bool success) {
    auto entry = find_window(label);
    if (!entry || !entry->spec.on_download_finished) return;
    auto parsed = qm::net::Url::parse(url);
    if (!parsed) return;
    try {
        entry->spec.on_download_finished(Window(shared_from_this(), label),
                                         DownloadFinished{*parsed, destination, success});
    } catch (const std::exception& e) {
        report("download handler failed", e.what());
    }
}

void AppCore::on_document_started(const std::string& label) {
    update_window(label, [](WindowEntry& w) { w.listening.clear(); });
}

void AppCore::on_page_load(const std::string& label, PageLoadKind kind, const std::string& url) {
    auto entry = find_window(label);
    if (!entry || !entry->spec.on_page_load) return;
    try {
        entry->spec.on_page_load(Window(shared_from_this(), label), kind, url);
    } catch (const std::exception& e) {
        report("page-load hook failed", e.what());
    }
}

void AppCore::on_window_changed(const std::string& label, const WindowChange& change) {
    update_window(label, [&](WindowEntry& w) {
        if (change.url) w.url = *change.url;
        if (change.title) w.title = *change.title;
        if (change.visible) w.visible = *change.visible;
        if (change.minimized) w.minimized = *change.minimized;
        if (change.focused) w.focused = *change.focused;
        if (change.inner_size) std::tie(w.width, w.height) = *change.inner_size;
    });
}

void AppCore::on_window_destroyed(const std::string& label) {
    bool now_empty = false;
    std::shared_ptr<WindowEntry> gone;  // released outside the lock: its handlers may hold App handles
    {
        std::lock_guard lock(windows_m);
        auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.first == label; });
        if (it == windows.end()) return;
        gone = std::move(it->second);
        windows.erase(it);
        now_empty = windows.empty();
    }
    gone.reset();
    if (now_empty && exit_on_last_window_closed && !exiting.load()) request_exit(0);
}

void AppCore::on_menu(const std::string& id, std::optional<std::string> window) {
    if (!menu_listener) return;
    try {
        menu_listener(app(), MenuEvent{id, std::move(window)});
    } catch (const std::exception& e) {
        report("menu listener failed", e.what());
    }
}

void AppCore::on_quit_requested() { request_exit(0); }

AppResponse AppCore::on_app_request(const AppRequest& request) {
    auto text_response = [](int status, std::string_view text) {
        AppResponse r;
        r.status = status;
        r.headers = {{"Content-Type", "text/plain"}};
        r.body.assign(text.begin(), text.end());
        return r;
    };
    if (!app_scheme) return text_response(404, "no handler for the app origin");
    try {
        return app_scheme(request);
    } catch (const std::exception& e) {
        report("app-origin handler failed", e.what());
        return text_response(500, "internal error");
    }
}

std::optional<fs::path> AppCore::web_data_dir() const {
    auto dir = paths.app_local_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "webview";
}

std::optional<fs::path> AppCore::download_dir() const {
    auto dir = paths.download_dir();
    if (!dir) return std::nullopt;
    return *dir;
}

Menu AppCore::current_menu() const {
    std::lock_guard lock(menu_m);
    return menu;
}

// ---------------------------------------------------------------- App

const AppConfig& App::config() const { return core_->config; }

void* App::find_state(const std::type_info& type) const {
    const std::type_index index(type);
    for (const auto& s : core_->states)
        if (s.type == index) return s.ptr.get();
    return nullptr;
}

std::vector<std::string> App::managed_state_names() const {
    std::vector<std::string> names;
    for (const auto& s : core_->states) names.push_back(s.name);
    return names;
}

std::pair<std::type_index, std::shared_ptr<void>> App::updater_slot() const {
    return {core_->updater_type, core_->updater};
}

const Paths& App::path() const { return core_->paths; }

std::expected<Window, std::string> App::create_window(WindowSpec spec) const {
    if (!core_->engine->is_main_thread())
        throw std::logic_error("windows are created on the main thread (window " + spec.label + ")");
    if (spec.label.empty()) return std::unexpected("a window label must not be empty");
    if (core_->exiting.load()) return std::unexpected("the application is exiting");
    const std::string url = resolve_window_url(spec.url);
    auto entry = std::make_shared<AppCore::WindowEntry>();
    entry->url = url;
    entry->title = spec.title;
    entry->visible = spec.visible;
    entry->width = spec.width;
    entry->height = spec.height;
    const std::string label = spec.label;
    {
        std::lock_guard lock(core_->windows_m);
        for (const auto& [l, e] : core_->windows)
            if (l == label) return std::unexpected("a window with label `" + label + "` already exists");
        entry->spec = std::move(spec);
        core_->windows.emplace_back(label, entry);
    }
    // The engine may report back (navigation, load) before this returns, so
    // the entry is in place first.
    auto created = core_->engine->create_window(entry->spec, url);
    if (!created) {
        std::lock_guard lock(core_->windows_m);
        std::erase_if(core_->windows, [&](const auto& w) { return w.first == label; });
        return std::unexpected(created.error());
    }
    return Window(core_, label);
}

std::optional<Window> App::get_window(std::string_view label) const {
    if (!core_->find_window(std::string(label))) return std::nullopt;
    return Window(core_, std::string(label));
}

std::vector<std::string> App::window_labels() const {
    std::lock_guard lock(core_->windows_m);
    std::vector<std::string> labels;
    for (const auto& [label, entry] : core_->windows) labels.push_back(label);
    return labels;
}

std::expected<void, std::string> App::emit(std::string_view event, std::string payload_json) const {
    if (!valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
    if (!nlohmann::json::accept(payload_json)) return std::unexpected("the payload of " + std::string(event) + " is not JSON");
    core_->emit_event(std::nullopt, std::string(event), std::move(payload_json));
    return {};
}

std::expected<void, std::string> App::emit_to(std::string_view label, std::string_view event,
                                              std::string payload_json) const {
    if (!valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
    if (!nlohmann::json::accept(payload_json)) return std::unexpected("the payload of " + std::string(event) + " is not JSON");
    core_->emit_event(std::string(label), std::string(event), std::move(payload_json));
    return {};
}

std::expected<void, std::string> App::add_capability(Capability capability) const {
    return core_->capabilities.add(std::move(capability));
}

std::vector<Capability> App::capabilities() const { return core_->capabilities.list(); }

void App::set_menu(Menu menu) const {
    {
        std::lock_guard lock(core_->menu_m);
        core_->menu = std::move(menu);
    }
    if (core_->engine->is_main_thread())
        core_->engine->menu_changed();
    else
        core_->engine->post([weak = std::weak_ptr<AppCore>(core_)] {
            if (auto core = weak.lock()) core->engine->menu_changed();
        });
}

Menu App::menu() const { return core_->current_menu(); }

const Dialogs& App::dialogs() const {
    if (!core_->dialogs) detail::fatal_state_missing(typeid(Dialogs));
    return *core_->dialogs;
}

bool App::has_dialogs() const { return core_->dialogs.has_value(); }

std::expected<void, std::string> App::open_url(std::string_view url) const {
    auto parsed = qm::net::Url::parse(url);
    if (!parsed) return std::unexpected("not a URL: " + std::string(url));
    return core_->engine->open_with_system(parsed->href());
}

std::expected<void, std::string> App::open_path(const fs::path& path) const {
    if (!path.is_absolute()) return std::unexpected("not an absolute path: " + path.string());
    return core_->engine->open_with_system(path.string());
}

std::expected<void, std::string> App::reveal_item(const fs::path& item) const {
    if (!item.is_absolute()) return std::unexpected("not an absolute path: " + item.string());
    return core_->engine->reveal_in_folder(item);
}

bool App::is_main_thread() const { return core_->engine->is_main_thread(); }

std::expected<void, std::string> App::run_on_main_thread(std::move_only_function<void()> fn) const {
    if (!core_->engine->post(std::move(fn))) return std::unexpected("the main thread is not running");
    return {};
}

bool App::post_and_wait(std::move_only_function<void()> fn) const {
    struct Signal {
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        bool ran = false;
        void finish(bool did_run) {
            {
                std::lock_guard lock(m);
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
    core_->engine->post([fn = std::move(fn), guard, signal]() mutable {
        fn();
        signal->finish(true);
    });
    guard.reset();
    std::unique_lock lock(signal->m);
    signal->cv.wait(lock, [&] { return signal->finished; });
    return signal->ran;
}

Runtime& App::runtime() const { return *core_->runtime; }

void App::exit(int code) const {
    if (core_->engine->is_main_thread()) {
        core_->request_exit(code);
        return;
    }
    core_->engine->post([weak = std::weak_ptr<AppCore>(core_), code] {
        if (auto core = weak.lock()) core->request_exit(code);
    });
}

void App::restart() const {
    core_->restart_requested = true;
    exit(0);
}

bool App::exiting() const { return core_->exiting.load(); }

int App::run(RunEventHandler on_run_event) const {
    std::weak_ptr<AppCore> weak = core_;
    core_->engine->run([weak, handler = std::move(on_run_event)]() mutable {
        if (auto core = weak.lock()) core->start(std::move(handler));
    });
    const int code = core_->exit_code.load();
    const bool restart = core_->restart_requested.load();
    core_->teardown();
    if (restart) core_->engine->restart_process();
    return code;
}

// ---------------------------------------------------------------- Builder

struct Builder::Parts : AppParts {
    bool dialogs = false;
    RuntimeOptions runtime_options;
    std::optional<fs::path> resource_dir;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

void Builder::add_state(const std::type_info& type, std::shared_ptr<void> state) {
    const std::type_index index(type);
    for (const auto& s : parts_->states)
        if (s.type == index) fatal("state of type " + detail::type_name(type) + " is already managed");
    parts_->states.push_back({index, detail::type_name(type), std::move(state)});
}

void Builder::set_updater(std::type_index type, std::shared_ptr<void> updater) {
    parts_->updater_type = type;
    parts_->updater = std::move(updater);
}

Builder& Builder::dialogs() {
    parts_->dialogs = true;
    return *this;
}

Builder& Builder::on_command(CommandHandler handler) {
    parts_->command_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    parts_->setup_hook = std::move(hook);
    return *this;
}

Builder& Builder::on_menu_event(MenuListener listener) {
    parts_->menu_listener = std::move(listener);
    return *this;
}

Builder& Builder::app_scheme(AppSchemeHandler handler) {
    parts_->app_scheme = std::move(handler);
    return *this;
}

Builder& Builder::exit_on_last_window_closed(bool yes) {
    parts_->exit_on_last_window_closed = yes;
    return *this;
}

Builder& Builder::runtime_options(RuntimeOptions options) {
    parts_->runtime_options = std::move(options);
    return *this;
}

Builder& Builder::resource_dir(fs::path dir) {
    parts_->resource_dir = std::move(dir);
    return *this;
}

std::expected<App, std::string> Builder::build(AppConfig config, std::shared_ptr<Engine> engine) {
    if (!engine) return std::unexpected("no engine to build the application on");
    auto core = std::make_shared<AppCore>(std::move(config), parts_->resource_dir, std::move(engine),
                                          std::move(parts_->runtime_options));
    if (parts_->dialogs) core->dialogs.emplace(std::weak_ptr<AppCore>(core));
    static_cast<AppParts&>(*core) = std::move(static_cast<AppParts&>(*parts_));
    core->engine->attach(core);
    parts_ = std::make_unique<Parts>();
    return App(core);
}

}  // namespace qm::framework
