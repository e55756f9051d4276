#include "framework/headless/driver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "framework/app_core.h"

namespace qm::framework::headless {

namespace fs = std::filesystem;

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

// The engine proper. Records live under m_; the host is never called with m_ held.
class HeadlessEngine : public Engine {
public:
    HeadlessEngine() : main_id_(std::this_thread::get_id()) {}

    // ---- Engine ----
    void attach(std::weak_ptr<EngineHost> host) override { host_ = std::move(host); }

    void run(std::function<void()> on_ready) override {
        main_id_ = std::this_thread::get_id();
        on_ready();
        std::unique_lock lock(m_);
        while (!quit_) {
            queue_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            lock.unlock();
            run_queued();
            lock.lock();
        }
    }

    void quit() override {
        std::vector<std::function<void(DialogAnswer)>> open;
        {
            std::lock_guard lock(m_);
            quit_ = true;
            open.swap(open_dialogs_);
            queue_.clear();
        }
        queue_cv_.notify_all();
        for (auto& done : open) done({});
    }

    bool post(std::move_only_function<void()> fn) override {
        {
            std::lock_guard lock(m_);
            if (quit_) return false;
            queue_.push_back(std::move(fn));
        }
        queue_cv_.notify_all();
        return true;
    }

    bool is_main_thread() const override { return std::this_thread::get_id() == main_id_; }
    bool serves_http_app_alias() const override { return true; }

    std::expected<void, std::string> create_window(const WindowSpec& spec, const std::string& url) override {
        WindowRecord r;
        r.label = spec.label;
        r.url = url;
        r.title = spec.title;
        r.width = spec.width;
        r.height = spec.height;
        r.min_width = spec.min_width;
        r.min_height = spec.min_height;
        r.centered = spec.centered;
        r.closable = spec.closable;
        r.visible = spec.visible;
        r.focused = spec.visible;
        r.init_scripts = spec.init_scripts;
        std::lock_guard lock(m_);
        windows_.push_back(std::move(r));
        return {};
    }

    void close_window(const std::string& label) override {
        {
            std::lock_guard lock(m_);
            auto it = find(label);
            if (it == windows_.end()) return;
            windows_.erase(it);
        }
        if (auto host = host_.lock()) host->on_window_destroyed(label);
    }

    void show_window(const std::string& label) override {
        change(label, [](WindowRecord& w) { w.visible = true; }, WindowChange{.visible = true});
    }
    void hide_window(const std::string& label) override {
        change(label, [](WindowRecord& w) { w.visible = false; w.focused = false; },
               WindowChange{.visible = false, .focused = false});
    }
    void focus_window(const std::string& label) override {
        {
            std::lock_guard lock(m_);
            for (auto& w : windows_) w.focused = w.label == label;
        }
        if (auto host = host_.lock()) host->on_window_changed(label, WindowChange{.focused = true});
    }
    void unminimize_window(const std::string& label) override {
        change(label, [](WindowRecord& w) { w.minimized = false; }, WindowChange{.minimized = false});
    }
    void set_window_title(const std::string& label, const std::string& title) override {
        change(label, [&](WindowRecord& w) { w.title = title; }, WindowChange{.title = title});
    }
    void set_window_size(const std::string& label, double width, double height) override {
        change(label, [&](WindowRecord& w) { w.width = width; w.height = height; },
               WindowChange{.inner_size = std::pair{width, height}});
    }
    void start_dragging(const std::string& label) override {
        change(label, [](WindowRecord& w) { ++w.drag_requests; }, {});
    }
    void toggle_maximize(const std::string& label) override {
        change(label, [](WindowRecord& w) { w.maximized = !w.maximized; }, {});
    }

    void navigate(const std::string& label, const std::string& url) override { navigate_top(label, url); }

    void eval(const std::string& label, const std::string& script) override {
        change(label, [&](WindowRecord& w) { w.evaluated.push_back(script); }, {});
    }
    void deliver_event(const std::string& label, const std::string& event, const std::string& payload) override {
        change(label, [&](WindowRecord& w) { w.delivered.emplace_back(event, payload); }, {});
    }
    void observe_emit(const std::optional<std::string>& target, const std::string& event,
                      const std::string& payload) override {
        std::lock_guard lock(m_);
        events_.push_back({event, target, payload});
    }
    void menu_changed() override {}

    void show_dialog(const DialogRequest& request, std::function<void(DialogAnswer)> done) override {
        std::optional<DialogAnswer> scripted;
        {
            std::lock_guard lock(m_);
            dialogs_shown_.push_back(request);
            if (!scripted_answers_.empty()) {
                scripted = scripted_answers_.front();
                scripted_answers_.pop_front();
            } else {
                open_dialogs_.push_back(std::move(done));
            }
        }
        if (scripted) done(*scripted);
    }

    std::expected<void, std::string> open_with_system(const std::string& target) override {
        return record_opener(OpenerCall::Kind::open, target);
    }
    std::expected<void, std::string> reveal_in_folder(const fs::path& item) override {
        return record_opener(OpenerCall::Kind::reveal, item.string());
    }
    void restart_process() override {
        std::lock_guard lock(m_);
        restart_ = true;
    }

    // ---- for the driver ----
    std::size_t run_queued() {
        std::size_t ran = 0;
        for (;;) {
            std::move_only_function<void()> fn;
            {
                std::lock_guard lock(m_);
                if (queue_.empty()) return ran;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
            ++ran;
        }
    }

    // Waits up to `until` for work to be posted; true when there is some.
    bool wait_for_work(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(m_);
        return queue_cv_.wait_until(lock, until, [&] { return quit_ || !queue_.empty(); }) && !queue_.empty();
    }

    bool navigate_top(const std::string& label, const std::string& url) {
        auto host = host_.lock();
        if (!host || !has(label)) return false;
        if (!host->on_navigation(label, url)) return false;
        change(label, [&](WindowRecord& w) { w.url = url; }, WindowChange{.url = url});
        host->on_document_started(label);
        return true;
    }

    void user_close(const std::string& label) {
        {
            std::lock_guard lock(m_);
            auto it = find(label);
            if (it == windows_.end() || !it->closable) return;
        }
        close_window(label);
    }

    void user_minimize(const std::string& label) {
        change(label, [](WindowRecord& w) { w.minimized = true; w.focused = false; },
               WindowChange{.minimized = true, .focused = false});
    }

    void answer(DialogAnswer answer) {
        std::function<void(DialogAnswer)> done;
        {
            std::lock_guard lock(m_);
            if (open_dialogs_.empty()) {
                scripted_answers_.push_back(std::move(answer));
                return;
            }
            done = std::move(open_dialogs_.front());
            open_dialogs_.erase(open_dialogs_.begin());
        }
        done(std::move(answer));
    }

    std::shared_ptr<EngineHost> host() const { return host_.lock(); }

    bool has(const std::string& label) const {
        std::lock_guard lock(m_);
        return std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) { return w.label == label; });
    }

    mutable std::mutex m_;
    std::condition_variable queue_cv_;
    std::deque<std::move_only_function<void()>> queue_;
    bool quit_ = false;
    bool restart_ = false;
    std::thread::id main_id_;
    std::weak_ptr<EngineHost> host_;
    std::vector<WindowRecord> windows_;
    std::vector<EmittedEvent> events_;
    std::vector<OpenerCall> opener_calls_;
    std::optional<std::string> opener_failure_;
    std::vector<DialogRequest> dialogs_shown_;
    std::vector<std::function<void(DialogAnswer)>> open_dialogs_;
    std::deque<DialogAnswer> scripted_answers_;

private:
    std::vector<WindowRecord>::iterator find(const std::string& label) {
        return std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.label == label; });
    }

    void change(const std::string& label, const std::function<void(WindowRecord&)>& edit, const WindowChange& report) {
        {
            std::lock_guard lock(m_);
            auto it = find(label);
            if (it == windows_.end()) return;
            edit(*it);
        }
        if (auto host = host_.lock()) host->on_window_changed(label, report);
    }

    std::expected<void, std::string> record_opener(OpenerCall::Kind kind, std::string target) {
        std::lock_guard lock(m_);
        opener_calls_.push_back({kind, std::move(target)});
        if (opener_failure_) return std::unexpected(*opener_failure_);
        return {};
    }
};

Driver::Driver() : engine_(std::make_shared<HeadlessEngine>()) {}

Driver::~Driver() {
    engine_->quit();
    if (auto host = engine_->host())
        if (auto core = std::dynamic_pointer_cast<AppCore>(host)) core->teardown();
}

std::shared_ptr<Engine> Driver::engine() const { return engine_; }

void Driver::start(const App& app, RunEventHandler on_run_event) {
    engine_->main_id_ = std::this_thread::get_id();
    app.core()->start(std::move(on_run_event));
}

bool Driver::exited() const {
    std::lock_guard lock(engine_->m_);
    return engine_->quit_;
}

std::optional<int> Driver::exit_code() const {
    if (!exited()) return std::nullopt;
    auto host = engine_->host();
    auto core = std::dynamic_pointer_cast<AppCore>(host);
    if (!core) return std::nullopt;
    return core->exit_code.load();
}

bool Driver::restart_requested() const {
    auto core = std::dynamic_pointer_cast<AppCore>(engine_->host());
    return core && core->restart_requested.load();
}

std::size_t Driver::pump() { return engine_->run_queued(); }

void Driver::pump_for(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
        engine_->run_queued();
    } while (engine_->wait_for_work(until));
}

bool Driver::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        engine_->run_queued();
        if (done()) return true;
        // Work may arrive from other threads; wake at least every few
        // milliseconds to look at the predicate again.
        const auto step = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        if (std::chrono::steady_clock::now() >= until) return done();
        engine_->wait_for_work(step);
    }
}

PendingCall Driver::invoke(const CallerSpec& caller, std::string command, Payload payload) {
    PendingCall call;
    call.state_ = std::make_shared<PendingCall::State>();
    std::optional<std::string> url;
    if (!caller.url_unreadable) {
        if (caller.url) {
            url = caller.url;
        } else if (auto w = window(caller.label)) {
            url = w->url;
        }
    }
    auto state = call.state_;
    std::weak_ptr<HeadlessEngine> weak = engine_;
    engine_->post([weak, label = caller.label, url, sole = caller.sole_webview, command = std::move(command),
                   payload = std::move(payload), state]() mutable {
        auto engine = weak.lock();
        auto host = engine ? engine->host() : nullptr;
        if (!host) return;
        host->on_invoke(label, url, sole, std::move(command), std::move(payload), [state](bool ok, std::string json) {
            std::lock_guard lock(state->m);
            state->reply = Reply{ok, std::move(json)};
        });
    });
    return call;
}

std::optional<Reply> Driver::call(const CallerSpec& caller, std::string command, Payload payload,
                                  std::chrono::milliseconds timeout) {
    auto pending = invoke(caller, std::move(command), std::move(payload));
    pump_until([&] { return pending.answered(); }, timeout);
    return pending.reply();
}

bool Driver::navigate(const std::string& label, const std::string& url) { return engine_->navigate_top(label, url); }

void Driver::start_load(const std::string& label) {
    auto w = window(label);
    if (auto host = engine_->host(); host && w) host->on_page_load(label, PageLoadKind::started, w->url);
}

void Driver::finish_load(const std::string& label) {
    auto w = window(label);
    if (auto host = engine_->host(); host && w) host->on_page_load(label, PageLoadKind::finished, w->url);
}

void Driver::request_new_window(const std::string& label, const std::string& url) {
    if (auto host = engine_->host()) host->on_new_window(label, url);
}

bool Driver::request_download(const std::string& label, const std::string& url, const fs::path& destination) {
    auto host = engine_->host();
    return host && engine_->has(label) && host->on_download_requested(label, url, destination);
}

void Driver::finish_download(const std::string& label, const std::string& url, const fs::path& destination,
                             bool success) {
    if (auto host = engine_->host()) host->on_download_finished(label, url, destination, success);
}

namespace {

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
    if (find_menu_item(menu, id)) {
        host->on_menu(id, std::move(window));
        return;
    }
    auto action = predefined_by_name(id);
    bool present = false;
    if (action)
        for (const auto& sub : menu.submenus) present = present || menu_has_predefined(sub.entries, *action);
    if (!present) return;  // nothing in the menu answers to that id
    switch (*action) {
        case PredefinedAction::quit: host->on_quit_requested(); break;
        case PredefinedAction::close_window:
            if (window) engine_->user_close(*window);
            break;
        case PredefinedAction::minimize:
            if (window) engine_->user_minimize(*window);
            break;
        case PredefinedAction::maximize:
            if (window) engine_->toggle_maximize(*window);
            break;
        default: break;  // editing and about act on the page only
    }
}

void Driver::close_window(const std::string& label) { engine_->user_close(label); }

void Driver::minimize_window(const std::string& label) { engine_->user_minimize(label); }

void Driver::answer_dialog(DialogAnswer answer) { engine_->answer(std::move(answer)); }

std::size_t Driver::open_dialog_count() const {
    std::lock_guard lock(engine_->m_);
    return engine_->open_dialogs_.size();
}

std::optional<WindowRecord> Driver::window(const std::string& label) const {
    std::lock_guard lock(engine_->m_);
    for (const auto& w : engine_->windows_)
        if (w.label == label) return w;
    return std::nullopt;
}

std::vector<std::string> Driver::window_labels() const {
    std::lock_guard lock(engine_->m_);
    std::vector<std::string> labels;
    for (const auto& w : engine_->windows_) labels.push_back(w.label);
    return labels;
}

std::vector<EmittedEvent> Driver::events() const {
    std::lock_guard lock(engine_->m_);
    return engine_->events_;
}

std::vector<OpenerCall> Driver::opener_calls() const {
    std::lock_guard lock(engine_->m_);
    return engine_->opener_calls_;
}

std::vector<DialogRequest> Driver::dialogs_shown() const {
    std::lock_guard lock(engine_->m_);
    return engine_->dialogs_shown_;
}

void Driver::set_opener_failure(std::optional<std::string> error) {
    std::lock_guard lock(engine_->m_);
    engine_->opener_failure_ = std::move(error);
}

AppResponse Driver::fetch_app(const std::string& url, const std::string& window_origin) const {
    auto host = engine_->host();
    if (!host) return AppResponse{503, {}, {}};
    return host->on_app_request(AppRequest{url, "GET", {}, window_origin});
}

}  // namespace qm::framework::headless
