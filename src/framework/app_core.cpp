/*
 * Holds an application's shared state and stands between the handles that call in and the engine
 * that runs the event loop. Calls that touch the engine mostly run at once on the main thread and
 * are posted from elsewhere, while the engine reports back through the on_ methods, which call the
 * handlers kept in parts_ or in a window's spec. A life goes through create, run, start,
 * request_exit and teardown. Tasks posted here hold weak pointers, so they do nothing once their
 * target is gone. Separate mutexes guard the window list, the menu and the run handler, and
 * application handlers are called with none of them held, so they may call back in.
 */
#include "framework/app_core.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "framework/builtin_commands.h"

namespace qm::framework {

namespace fs = std::filesystem;

namespace {

void report(std::string_view context, std::string_view error) { std::cerr << context << ": " << error << '\n'; }

// Gives nullopt both when there is no text and when the text does not parse, so a caller cannot
// tell the two apart.
std::optional<qm::net::Url> parse_url(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = qm::net::Url::parse(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

AppResponse text_response(int status, std::string_view text) {
    AppResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = text;
    return r;
}

}  // namespace

// The ranges are compared by hand, so the locale has no say and bytes outside ASCII fail. For
// example "sync/done-2" passes, while "sync.done" fails at the dot and an empty name fails at
// once.
bool is_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

// ---------------------------------------------------------------- making

std::shared_ptr<AppCore> AppCore::create(AppConfig config, AppParts parts, std::shared_ptr<Engine> engine) {
    // The constructor is private, so std::make_shared could not reach it. The steps below need a
    // finished shared_ptr: inside the constructor shared_from_this() and weak_from_this() do not
    // work yet.
    std::shared_ptr<AppCore> core(new AppCore(std::move(config), std::move(parts), std::move(engine)));
    if (core->parts_.dialogs) core->dialogs_.emplace(Dialogs(core));
    core->engine_->attach(core);
    return core;
}

// Members are initialised in the order the class declares them, with config_ and parts_ first. The
// later ones therefore read config_ and parts_, not the parameters, which are moved from by then.
// The runtime options are moved out of parts_ here and are not to be read from it afterwards.
AppCore::AppCore(AppConfig config, AppParts parts, std::shared_ptr<Engine> engine)
    : config_(std::move(config)),
      parts_(std::move(parts)),
      paths_(config_, parts_.resource_dir),
      engine_(std::move(engine)),
      runtime_(std::make_unique<work::Runtime>(std::move(parts_.runtime_options))),
      menu_(default_app_menu(config_)) {}

AppCore::~AppCore() = default;

// Matches the exact type only: asking for a base class of a managed state finds nothing, which is
// what makes the static_cast in App::try_state correct. No lock is needed because the list does
// not change after construction. teardown() leaves the states in place, so the pointer holds as
// long as the core does.
void* AppCore::find_state(const std::type_info& type) const {
    const std::type_index index(type);
    for (const auto& s : parts_.states)
        if (s.type == index) return s.ptr.get();
    return nullptr;
}

std::vector<std::string> AppCore::managed_state_names() const {
    std::vector<std::string> names;
    for (const auto& s : parts_.states) names.push_back(s.name);
    return names;
}

// Without an updater this is typeid(void) with a null pointer, which App::updater turns into
// nullptr.
std::pair<std::type_index, std::shared_ptr<void>> AppCore::updater_slot() const {
    return {parts_.updater_type, parts_.updater};
}

bool AppCore::is_main_thread() const { return engine_->is_main_thread(); }

bool AppCore::post(std::move_only_function<void()> fn) { return engine_->post(std::move(fn)); }

// ---------------------------------------------------------------- life

void AppCore::fire(const RunEvent& event) {
    // The handler is copied under the lock and called after it is released, so it may take its
    // time or call back in while teardown() clears the member. Before start() and after teardown()
    // there is no handler and the event is dropped.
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
        // Stored before the setup hook runs, so that an exit() called inside the hook already has
        // a handler to report to.
        std::lock_guard lock(run_m_);
        run_handler_ = std::move(handler);
    }
    if (parts_.setup_hook) {
        App handle = app();
        std::expected<void, std::string> result;
        try {
            result = parts_.setup_hook(handle);
        } catch (const std::exception& e) {
            // A thrown exception becomes the same kind of error as a returned one, so both end in
            // the fatal message below.
            result = std::unexpected(std::string(e.what()));
        }
        if (!result) work::fatal("error while running setup hook: " + result.error());
    }
    fire({RunEventKind::ready, 0});
}

int AppCore::run(RunEventHandler handler) {
    // The core owns the engine, so a strong pointer in a closure handed to the engine could make
    // the two keep each other alive.
    std::weak_ptr<AppCore> weak = shared_from_this();
    engine_->run([weak, handler = std::move(handler)]() mutable {
        if (auto core = weak.lock()) core->start(std::move(handler));
    });
    // Read only after the loop has ended, when request_exit() has stored its code.
    const int code = exit_code_.load();
    const bool restart = restart_requested_.load();
    teardown();
    // Comes after teardown(), so the runtime is shut down and the handlers are released before the
    // executable starts again.
    if (restart) engine_->restart_process();
    return code;
}

void AppCore::exit(int code) {
    // On the main thread the whole exit sequence has run when this returns. From any other thread
    // it is only posted, and the caller goes on while the application is still up.
    if (engine_->is_main_thread()) {
        request_exit(code);
        return;
    }
    engine_->post([weak = weak_from_this(), code] {
        if (auto core = weak.lock()) core->request_exit(code);
    });
}

void AppCore::restart() {
    // Set before exit(), which on the main thread runs the whole sequence at once; run() looks at
    // the flag when the loop has ended.
    restart_requested_ = true;
    exit(0);
}

void AppCore::request_exit(int code) {
    // The exchange lets only the first call through, so exit(3) followed by exit(0) ends with 3,
    // and a handler that calls exit() during exit_requested returns at once instead of recursing.
    // From here on create_window() refuses, and the last window going away does not start a second
    // exit.
    if (exiting_.exchange(true)) return;
    exit_code_ = code;
    // Both events go out while the windows and the runtime are still there for the handler to use.
    fire({RunEventKind::exit_requested, code});
    fire({RunEventKind::exit, code});
    // Remaining windows go away with the application.
    for (const auto& label : window_labels()) engine_->close_window(label);
    // teardown() calls this again after the loop, so shutdown() has to accept being called twice.
    runtime_->shutdown();
    engine_->quit();
}

void AppCore::teardown() {
    {
        // run() calls this once the loop has ended, and the engine can call it as an EngineHost. A
        // repeated call finds the handlers and the window list already empty.
        std::lock_guard lock(run_m_);
        run_handler_ = nullptr;
    }
    // The entries are moved out under the lock and destroyed after it. Their handlers may own
    // objects whose destructors call back into the core, and windows_m_ is not recursive, so
    // destroying them under the lock could block this thread on itself.
    std::vector<std::pair<std::string, std::shared_ptr<WindowEntry>>> gone;
    {
        std::lock_guard lock(windows_m_);
        gone.swap(windows_);
    }
    gone.clear();
    runtime_->shutdown();
    // These handlers may have captured App handles, which own the core that owns the handlers.
    // Clearing them breaks that cycle so that the core can be freed.
    parts_.command_handler = nullptr;
    parts_.setup_hook = nullptr;
    parts_.menu_listener = nullptr;
    parts_.app_scheme = nullptr;
}

// ---------------------------------------------------------------- windows

std::shared_ptr<AppCore::WindowEntry> AppCore::find_window(const std::string& label) const {
    // The returned pointer keeps the entry alive even if the window is destroyed meanwhile. Its
    // spec may then be read without the lock, but view and listening need windows_m_ again.
    std::lock_guard lock(windows_m_);
    for (const auto& [l, entry] : windows_)
        if (l == label) return entry;
    return nullptr;
}

bool AppCore::has_window(const std::string& label) const { return find_window(label) != nullptr; }

std::vector<std::string> AppCore::window_labels() const {
    std::lock_guard lock(windows_m_);
    std::vector<std::string> labels;
    for (const auto& [label, entry] : windows_) labels.push_back(label);
    return labels;
}

std::optional<WindowView> AppCore::window_view(const std::string& label) const {
    std::lock_guard lock(windows_m_);
    for (const auto& [l, entry] : windows_)
        if (l == label) return entry->view;
    return std::nullopt;
}

void AppCore::update_window(const std::string& label, const std::function<void(WindowEntry&)>& change) {
    // change runs with windows_m_ held, so it must not call anything that takes the lock, such as
    // find_window(). An unknown label changes nothing.
    std::lock_guard lock(windows_m_);
    for (auto& [l, entry] : windows_)
        if (l == label) change(*entry);
}

void AppCore::note_title(const std::string& label, const std::string& title) {
    update_window(label, [&](WindowEntry& w) { w.view.title = title; });
}

std::expected<Window, std::string> AppCore::create_window(WindowSpec spec) {
    if (!engine_->is_main_thread())
        throw std::logic_error("windows are created on the main thread (window " + spec.label + ")");
    if (spec.label.empty()) return std::unexpected("a window label must not be empty");
    if (exiting_.load()) return std::unexpected("the application is exiting");
    const std::string url = resolve_window_url(spec.url);
    auto entry = std::make_shared<WindowEntry>();
    entry->view.url = url;
    entry->view.title = spec.title;
    entry->view.visible = spec.visible;
    entry->view.width = spec.width;
    entry->view.height = spec.height;
    // Copied because spec is moved into the entry below, while the label is still needed for the
    // rollback and for the handle.
    const std::string label = spec.label;
    {
        // The duplicate test and the insertion share one lock, so two entries never carry the same
        // label.
        std::lock_guard lock(windows_m_);
        for (const auto& [l, e] : windows_)
            if (l == label) return std::unexpected("a window with label `" + label + "` already exists");
        entry->spec = std::move(spec);
        windows_.emplace_back(label, entry);
    }
    // The engine may report back (navigation, load) before this returns, so
    // the entry is in place first.
    auto created = engine_->create_window(entry->spec, url);
    if (!created) {
        // Undoes the insertion, so the label is free for another try. The local entry still holds
        // the spec, so its handlers are destroyed after the lock is released.
        std::lock_guard lock(windows_m_);
        std::erase_if(windows_, [&](const auto& w) { return w.first == label; });
        return std::unexpected(created.error());
    }
    return Window(shared_from_this(), label);
}

void AppCore::window_hint(bool started) {
    // A hint given on the main thread is heard at once, so that the engine
    // starts on the window before whatever the caller does next; its end
    // always comes later, so it may wait its turn.
    if (started && engine_->is_main_thread() && !exiting()) {
        engine_->window_hint_started();
        return;
    }
    // Dropped once the loop has ended, together with whatever it would have made.
    (void)engine_->post([weak = std::weak_ptr<Engine>(engine_), started] {
        // The waiting task holds the engine weakly, because a strong pointer in the engine's own
        // queue could keep the engine alive.
        auto engine = weak.lock();
        if (!engine) return;
        if (started)
            engine->window_hint_started();
        else
            engine->window_hint_ended();
    });
}

std::expected<void, std::string> AppCore::window_op(const std::string& label, std::function<void(Engine&)> op) {
    // Looked up now so that the caller gets an error, and again in the posted task because the
    // window may close in between. Off the main thread, success therefore means that op was
    // posted, not that it ran.
    if (!find_window(label)) return std::unexpected("window " + label + " not found");
    if (engine_->is_main_thread()) {
        op(*engine_);
        return {};
    }
    const bool posted = engine_->post([weak = weak_from_this(), label, op = std::move(op)] {
        auto self = weak.lock();
        if (self && self->find_window(label)) op(*self->engine_);
    });
    if (!posted) return std::unexpected("the main thread is not running");
    return {};
}

// ---------------------------------------------------------------- events, menu, dialogs, opener

void AppCore::emit_event(std::optional<std::string> target, std::string event, std::string payload) {
    // Called on the emitting thread before delivery, and whether or not any window listens.
    engine_->observe_emit(target, event, payload);
    auto deliver = [weak = weak_from_this(), target, event, payload] {
        auto self = weak.lock();
        if (!self) return;
        // Recipients are chosen when the task runs, not when the event was emitted. With target
        // "main" only that window gets the event, and only if its document listens to it; without
        // a target each listening window does. The labels are collected first so that the engine
        // is called without the lock and may report back.
        std::vector<std::string> recipients;
        {
            std::lock_guard lock(self->windows_m_);
            for (const auto& [label, entry] : self->windows_)
                if ((!target || *target == label) && entry->listening.contains(event)) recipients.push_back(label);
        }
        for (const auto& label : recipients) self->engine_->deliver_event(label, event, payload);
    };
    // An answer posted from another thread before this event reaches the page first.
    engine_->run_in_order(std::move(deliver));
}

void AppCore::set_menu(Menu menu) {
    {
        // The new menu is in place, and the lock released, before the engine hears of the change,
        // so the engine can fetch it through current_menu() without blocking.
        std::lock_guard lock(menu_m_);
        menu_ = std::move(menu);
    }
    if (engine_->is_main_thread())
        engine_->menu_changed();
    else
        engine_->post([weak = weak_from_this()] {
            if (auto core = weak.lock()) core->engine_->menu_changed();
        });
}

Menu AppCore::current_menu() const {
    std::lock_guard lock(menu_m_);
    return menu_;
}

void AppCore::show_dialog(const DialogRequest& request, std::function<void(DialogAnswer)> done) {
    engine_->show_dialog(request, std::move(done));
}

std::expected<void, std::string> AppCore::open_with_system(const std::string& target) {
    return engine_->open_with_system(target);
}

std::expected<void, std::string> AppCore::reveal_in_folder(const fs::path& item) {
    return engine_->reveal_in_folder(item);
}

void AppCore::set_listening(const std::string& label, const std::string& event, bool listening) {
    // listening is a set, so registering an event twice counts once and a single removal ends it.
    // Removing an event that was not there does nothing.
    update_window(label, [&](WindowEntry& w) {
        if (listening)
            w.listening.insert(event);
        else
            w.listening.erase(event);
    });
}

void AppCore::start_dragging(const std::string& label) { engine_->start_dragging(label); }

void AppCore::toggle_maximize(const std::string& label) { engine_->toggle_maximize(label); }

// ---------------------------------------------------------------- what the engine reports

void AppCore::on_invoke(const std::string& label, std::optional<std::string> url, bool sole_webview,
                        std::string command, Payload payload, Responder::Sink reply) {
    // An address that does not parse leaves the caller without a URL; the call itself still goes
    // on.
    Caller caller{label, parse_url(url), sole_webview};
    Responder responder(command, std::move(reply));
    // Built-in names are answered before the application's handler is asked, so the handler cannot
    // take them over.
    if (is_builtin_command(command)) {
        answer_builtin_command(*this, caller, command, payload, std::move(responder));
        return;
    }
    // command is copied, not moved, because the messages below still need it.
    Invocation call{command, std::move(caller), std::move(payload), std::move(responder)};
    bool handled = false;
    if (parts_.command_handler) {
        try {
            handled = parts_.command_handler(app(), call);
        } catch (const std::exception& e) {
            // The handler had access to the responder and may have used it or moved it away before
            // throwing, hence the test.
            if (call.responder.valid()) call.responder.reject_message(e.what());
            return;
        } catch (...) {
            if (call.responder.valid()) call.responder.reject_message("command " + command + " failed");
            return;
        }
    }
    // A handler that returns true takes over the answer, so nothing is sent here. False, or no
    // handler at all, becomes a rejection that the page can see.
    if (!handled && call.responder.valid()) call.responder.reject_message("Command " + command + " not found");
}

bool AppCore::on_navigation(const std::string& label, const std::string& url) {
    auto parsed = qm::net::Url::parse(url);
    // Refuses in doubt: a URL that does not parse or a guard that throws blocks the navigation. A
    // window without a guard, or without an entry, is let through to the alias check below.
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
    if (allowed && is_app_http_alias_url(*parsed) && !engine_->serves_http_app_alias()) allowed = false;
    return allowed;
}

void AppCore::on_new_window(const std::string& label, const std::string& url) {
    auto entry = find_window(label);
    if (!entry || !entry->spec.on_new_window) return;
    NewWindowRequest request{url, label, std::nullopt};
    {
        // The view can change on other threads and needs the lock; the spec does not change once
        // the window is being made, so its handler is called without it.
        std::lock_guard lock(windows_m_);
        if (!entry->view.url.empty()) request.opener_url = entry->view.url;
    }
    try {
        entry->spec.on_new_window(request);
    } catch (const std::exception& e) {
        report("new-window handler failed", e.what());
    }
}

bool AppCore::on_download_requested(const std::string& label, const std::string& url, const fs::path& destination) {
    auto parsed = qm::net::Url::parse(url);
    // Tested before the handler is looked up, so a bad URL is refused even where no handler is
    // set. Otherwise a missing handler allows the download and a throwing one refuses it.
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
    // The listeners belonged to the previous document. Kept on, they would have events delivered
    // to a page that did not ask for them.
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
        // Only the fields that are set are taken over: a change that carries just a title leaves
        // the URL, the flags and the size as they were.
        if (change.url) w.view.url = *change.url;
        if (change.title) w.view.title = *change.title;
        if (change.visible) w.view.visible = *change.visible;
        if (change.minimized) w.view.minimized = *change.minimized;
        if (change.focused) w.view.focused = *change.focused;
        if (change.inner_size) std::tie(w.view.width, w.view.height) = *change.inner_size;
    });
}

void AppCore::on_window_destroyed(const std::string& label) {
    bool now_empty = false;
    std::shared_ptr<WindowEntry> gone;  // released outside the lock: its handlers may hold App handles
    {
        std::lock_guard lock(windows_m_);
        auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.first == label; });
        // A label that is already gone ends here, so a second report for the same window cannot
        // start an exit.
        if (it == windows_.end()) return;
        gone = std::move(it->second);
        windows_.erase(it);
        now_empty = windows_.empty();
    }
    gone.reset();
    // now_empty was taken in the same locked step as the removal. Of two windows, closing the
    // first gives false and closing the second true, which exits with code 0. Windows closed by
    // request_exit() also arrive here, but exiting_ is already set by then.
    if (now_empty && parts_.exit_on_last_window_closed && !exiting_.load()) request_exit(0);
}

void AppCore::on_menu(const std::string& id, std::optional<std::string> window) {
    if (!parts_.menu_listener) return;
    try {
        parts_.menu_listener(app(), MenuEvent{id, std::move(window)});
    } catch (const std::exception& e) {
        report("menu listener failed", e.what());
    }
}

// Goes straight to request_exit() without the thread check in exit(), so the engine has to report
// this on the main thread.
void AppCore::on_quit_requested() { request_exit(0); }

AppResponse AppCore::on_app_request(const AppRequest& request) {
    // This is also the answer after teardown(), which clears the handler.
    if (!parts_.app_scheme) return text_response(404, "no handler for the app origin");
    try {
        return parts_.app_scheme(request);
    } catch (const std::exception& e) {
        // The exception's text goes to standard error only; the page gets a plain 500 without
        // details.
        report("app-origin handler failed", e.what());
        return text_response(500, "internal error");
    }
}

std::optional<fs::path> AppCore::web_data_dir() const {
    auto dir = paths_.app_local_data_dir();
    // When the folder cannot be determined, the reason is dropped and the engine just gets
    // nullopt. Otherwise a data folder /d gives /d/webview.
    if (!dir) return std::nullopt;
    return *dir / "webview";
}

std::optional<fs::path> AppCore::download_dir() const {
    auto dir = paths_.download_dir();
    if (!dir) return std::nullopt;
    return *dir;
}

}  // namespace qm::framework
