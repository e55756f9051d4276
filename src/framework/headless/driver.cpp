/*
 * Plays the part of pages and user against a HeadlessEngine that the application is built on.
 * Actions go to the engine or to the host it holds, and lookups return copies out of the engine's
 * records. Posted work, including each call made with invoke(), waits until one of the pump
 * functions runs it on the caller's thread. await() ties the two together by pumping until the
 * call's shared state holds a reply. The application has to be built on engine() before start(),
 * and without a host most actions do nothing.
 */
#include "framework/headless/driver.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "framework/headless/headless_engine.h"

namespace qm::framework::headless {

namespace fs = std::filesystem;

// Shared by the PendingCall and the callback that answers it, so an answer that comes after the
// caller dropped its handle still has somewhere to go. The mutex is there because that callback
// may run on another thread.
struct PendingCall::State {
    mutable std::mutex m;
    std::optional<Reply> reply;
};

bool PendingCall::answered() const {
    std::lock_guard lock(state_->m);
    return state_->reply.has_value();
}

std::optional<Reply> PendingCall::reply() const {
    std::lock_guard lock(state_->m);
    return state_->reply;
}

Driver::Driver() : engine_(std::make_shared<HeadlessEngine>()) {}

// The body runs before engine_ is released, so the host is torn down while the driver still holds
// the engine. If no application was built there is no host to tear down.
Driver::~Driver() {
    engine_->quit();
    if (auto host = engine_->host()) host->teardown();
}

std::shared_ptr<Engine> Driver::engine() const { return engine_; }

void Driver::start(const App& app, RunEventHandler on_run_event) {
    auto host = engine_->host();
    // The host owns the configuration the handle reads, so this tells whether they are one application.
    if (!host || &host->app_config() != &app.config())
        throw std::logic_error("the application was not built on this driver's engine");
    // The calling thread takes the main-thread role before the setup hook runs, whichever thread
    // made the driver.
    engine_->become_main_thread();
    host->start(std::move(on_run_event));
}

bool Driver::exited() const { return engine_->quit_requested(); }

std::optional<int> Driver::exit_code() const {
    // No code is given before a quit was requested, even though the host already exists.
    if (!exited()) return std::nullopt;
    auto host = engine_->host();
    if (!host) return std::nullopt;
    return host->exit_code();
}

bool Driver::restart_requested() const {
    auto host = engine_->host();
    return host && host->restart_requested();
}

void Driver::watch_quit_signals() { engine_->watch_quit_signals(); }

int Driver::quit_signal_fd() const { return engine_->quit_signal_fd(); }

std::size_t Driver::pump() { return engine_->run_queued(); }

// The queue is run before the first wait, so a timeout of zero still runs what is already there.
// The deadline is fixed once, and work that keeps arriving does not push it back.
void Driver::pump_for(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
        engine_->run_queued();
    } while (engine_->wait_for_work(until));
}

// Looks at the predicate each time run_queued() returns, and at least once even with a timeout of
// zero. Work that is running is not interrupted, so a long piece can carry the call past its
// deadline.
bool Driver::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        engine_->run_queued();
        if (done()) return true;
        // Work may arrive from other threads; wake at least every few
        // milliseconds to look at the predicate again.
        const auto step = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        if (std::chrono::steady_clock::now() >= until) {
            // Another thread may have made the predicate true since the look above, so it gets a
            // last chance before the wait counts as run out and dialogs are dismissed.
            if (done()) return true;
            if (dismiss_after_waits_) engine_->dismiss_open_dialogs();
            return false;
        }
        // Sleeps until work arrives or the step ends. With a timeout of 12 ms and no work, the
        // waits are about 5, 5 and 2 ms.
        engine_->wait_for_work(step);
    }
}

PendingCall Driver::invoke(const CallerSpec& caller, std::string command, Payload payload) {
    PendingCall call;
    call.state_ = std::make_shared<PendingCall::State>();
    std::optional<std::string> url;
    // The URL is settled now, not when the posted call runs, so a navigation in between does not
    // change what the call reports. `url_unreadable` wins over a given URL, and a label without a
    // window also leaves it empty.
    if (!caller.url_unreadable) {
        if (caller.url) {
            url = caller.url;
        } else if (auto w = window(caller.label)) {
            url = w->url;
        }
    }
    auto state = call.state_;
    // Weak, so that work still waiting in the engine's queue does not keep the engine itself
    // alive.
    std::weak_ptr<HeadlessEngine> weak = engine_;
    engine_->post([weak, label = caller.label, url, sole = caller.sole_webview, command = std::move(command),
                   payload = std::move(payload), state]() mutable {
        auto engine = weak.lock();
        auto host = engine ? engine->host() : nullptr;
        // The call then stays unanswered, and await() ends by its timeout or by the exit.
        if (!host) return;
        host->on_invoke(label, url, sole, std::move(command), std::move(payload),
                        [state, weak](bool ok, std::string json) {
                            // The reply sits behind a shared_ptr so that `set` can be copied into
                            // the queue cheaply and still be run here if the post is refused.
                            auto set = [state, reply = std::make_shared<Reply>(Reply{ok, std::move(json)})] {
                                std::lock_guard lock(state->m);
                                state->reply = *reply;
                            };
                            // As a page sees it: an answer from another thread comes after the
                            // work that thread posted before it (a window it closed, say).
                            auto engine = weak.lock();
                            // On the main thread the reply is stored at once. From another thread
                            // it is queued, and stored directly only if the engine is gone or does
                            // not take the work, so that the answer is not lost.
                            if (engine && !engine->is_main_thread() && engine->post(set)) return;
                            set();
                        });
    });
    return call;
}

std::optional<Reply> Driver::call(const CallerSpec& caller, std::string command, Payload payload,
                                  std::chrono::milliseconds timeout) {
    return await(invoke(caller, std::move(command), std::move(payload)), timeout);
}

std::optional<Reply> Driver::await(const PendingCall& call, std::chrono::milliseconds timeout) {
    // The result is ignored because an exit also makes the predicate true; reply() tells whether
    // an answer came.
    pump_until([&] { return call.answered() || exited(); }, timeout);
    return call.reply();
}

bool Driver::navigate(const std::string& label, const std::string& url) { return engine_->navigate_top(label, url); }

void Driver::start_load(const std::string& label) {
    auto w = window(label);
    // `w` is a copy of the record, taken before the host runs its hook. A label without a window
    // sends no event.
    if (auto host = engine_->host(); host && w) host->on_page_load(label, PageLoadKind::started, w->url);
}

void Driver::finish_load(const std::string& label) {
    auto w = window(label);
    // Does not check that start_load() came first; a caller that wants the usual pair has to make
    // both calls in order.
    if (auto host = engine_->host(); host && w) host->on_page_load(label, PageLoadKind::finished, w->url);
}

void Driver::request_new_window(const std::string& label, const std::string& url) {
    if (auto host = engine_->host()) host->on_new_window(label, url);
}

bool Driver::request_download(const std::string& label, const std::string& url, const fs::path& destination) {
    auto host = engine_->host();
    // False can mean that the host refused, that there is no host or that no window has this
    // label; the host is asked only when the window exists.
    return host && engine_->has(label) && host->on_download_requested(label, url, destination);
}

void Driver::finish_download(const std::string& label, const std::string& url, const fs::path& destination,
                             bool success) {
    // Goes to the host without looking for the window or for an earlier request, so a download can
    // finish after its window has closed.
    if (auto host = engine_->host()) host->on_download_finished(label, url, destination, success);
}

namespace {

// Matches the exact, lower-case name: "quit" is found, "Quit" is not.
std::optional<PredefinedAction> predefined_by_name(const std::string& id) {
    using A = PredefinedAction;
    static const std::map<std::string, A> names = {
        {"about", A::about},   {"quit", A::quit},           {"close_window", A::close_window},
        {"minimize", A::minimize}, {"maximize", A::maximize}, {"fullscreen", A::fullscreen},
        {"undo", A::undo},     {"redo", A::redo},           {"cut", A::cut},
        {"copy", A::copy},     {"paste", A::paste},         {"select_all", A::select_all},
    };
    auto it = names.find(id);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

// Searches nested submenus too, so an action two levels down counts as present.
bool menu_has_predefined(const std::vector<MenuEntry>& entries, PredefinedAction action) {
    for (const auto& e : entries) {
        if (const auto* p = std::get_if<PredefinedItem>(&e); p && p->action == action) return true;
        if (const auto* s = std::get_if<Submenu>(&e); s && menu_has_predefined(s->entries, action)) return true;
    }
    return false;
}

}  // namespace

void Driver::click_menu(const std::string& id, std::optional<std::string> window) {
    auto host = engine_->host();
    if (!host) return;
    const Menu menu = host->current_menu();
    // The application's own items come first: one with the id "quit" reaches the menu listener,
    // and the predefined Quit is not run.
    if (find_menu_item(menu, id)) {
        host->on_menu(id, std::move(window));
        return;
    }
    auto action = predefined_by_name(id);
    bool present = false;
    // A known name is not enough. Clicking "minimize" does nothing unless the current menu really
    // holds that predefined item, as a user could not click it either.
    if (action)
        for (const auto& sub : menu.submenus) present = present || menu_has_predefined(sub.entries, *action);
    if (!present) return;  // nothing in the menu answers to that id
    // `action` holds a value here, since `present` can become true only when it does. Quit needs
    // no window; the window actions are skipped when none was named.
    switch (*action) {
        case PredefinedAction::quit: host->on_quit_requested(); break;
        case PredefinedAction::close_window:
            if (window) engine_->user_close(*window);
            break;
        case PredefinedAction::minimize:
            if (window) engine_->user_minimize(*window);
            break;
        case PredefinedAction::maximize:
            // Toggles, so a second click on the same item restores the window.
            if (window) engine_->toggle_maximize(*window);
            break;
        default: break;  // editing and about act on the page only
    }
}

void Driver::close_window(const std::string& label) { engine_->user_close(label); }

void Driver::minimize_window(const std::string& label) { engine_->user_minimize(label); }

void Driver::answer_dialog(DialogAnswer answer) { engine_->answer(std::move(answer)); }

std::size_t Driver::open_dialog_count() const { return engine_->open_dialog_count(); }

// The record is copied inside the read, so the result is a snapshot that does not follow later
// changes; ask again after pumping.
std::optional<WindowRecord> Driver::window(const std::string& label) const {
    return engine_->read([&](const HeadlessEngine::Records& r) -> std::optional<WindowRecord> {
        for (const auto& w : r.windows)
            if (w.label == label) return w;
        return std::nullopt;
    });
}

std::vector<std::string> Driver::window_labels() const {
    return engine_->read([](const HeadlessEngine::Records& r) {
        std::vector<std::string> labels;
        for (const auto& w : r.windows) labels.push_back(w.label);
        return labels;
    });
}

std::vector<ClosedWindowScripts> Driver::take_closed_window_scripts() {
    return engine_->take_closed_window_scripts();
}

std::vector<EmittedEvent> Driver::events() const {
    // Reading does not clear the list. Each call copies all of it, so a caller that polls has to
    // skip the events it has already seen.
    return engine_->read([](const HeadlessEngine::Records& r) { return r.events; });
}

WindowHints Driver::window_hints() const {
    return engine_->read([](const HeadlessEngine::Records& r) { return r.window_hints; });
}

std::vector<OpenerCall> Driver::opener_calls() const {
    return engine_->read([](const HeadlessEngine::Records& r) { return r.opener_calls; });
}

std::size_t Driver::dialogs_dismissed() const {
    return engine_->read([](const HeadlessEngine::Records& r) { return r.dialogs_dismissed; });
}

std::vector<DialogRequest> Driver::dialogs_shown() const {
    return engine_->read([](const HeadlessEngine::Records& r) { return r.dialogs_shown; });
}

void Driver::set_opener_failure(std::optional<std::string> error) { engine_->set_opener_failure(std::move(error)); }

AppResponse Driver::fetch_app(const std::string& url, const std::string& window_origin) const {
    auto host = engine_->host();
    // Without an application the answer is an empty 503. Otherwise the host is asked directly on
    // the calling thread, so no pump is needed for the response.
    if (!host) return AppResponse{503, {}, {}};
    return host->on_app_request(AppRequest{url, "GET", {}, window_origin});
}

}  // namespace qm::framework::headless
