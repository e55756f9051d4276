#include "framework/gtk/gtk_engine.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "framework/gtk/app_scheme_handler.h"
#include "framework/gtk/bridge_script.h"
#include "framework/gtk/dialogs.h"
#include "framework/gtk/downloads.h"
#include "framework/gtk/glib_owners.h"
#include "framework/gtk/gtk_texts.h"
#include "framework/gtk/main_loop.h"
#include "framework/gtk/page_faults_script.h"
#include "framework/gtk/render_mode.h"
#include "framework/gtk/web_window.h"
#include "framework/app_scheme.h"
#include "framework/opener.h"
#include "net/url.h"
#include "platform/files.h"

namespace qm::framework::gtk {

namespace fs = std::filesystem;

namespace {

// How long the end of the loop waits for WebKit to let go of the web context.
constexpr std::chrono::seconds kContextReleaseLimit{2};

// The engine: the main loop and the windows by label. The web context, the
// app scheme, downloads, dialogs and each window's parts are rooms of their
// own; this class hands the application's requests to them.
class GtkEngine final : public Engine, public std::enable_shared_from_this<GtkEngine> {
public:
    explicit GtkEngine(EngineOptions options) : options_(options), loop_(std::make_shared<MainLoop>()) {}

    // ---------------------------------------------------------------- loop

    void attach(std::weak_ptr<EngineHost> host) override { host_ = std::move(host); }

    void run(std::function<void()> on_ready) override {
        // A kill, a service manager, the session's end or a terminal's Ctrl+C
        // ends the application as Quit does, instead of leaving what its
        // children started behind.
        std::vector<guint> quit_signals;
        for (const int signal_number : {SIGTERM, SIGHUP, SIGINT})
            quit_signals.push_back(g_unix_signal_add(
                signal_number,
                +[](gpointer self) -> gboolean {
                    if (auto host = static_cast<GtkEngine*>(self)->host_.lock()) host->on_quit_requested();
                    return G_SOURCE_CONTINUE;
                },
                this));
        loop_->run(std::move(on_ready));
        for (const guint source : quit_signals) g_source_remove(source);
        release_gtk();
    }

    void quit() override {
        dialogs_.cancel_all();
        loop_->quit();
    }

    bool post(std::move_only_function<void()> fn) override { return loop_->post(std::move(fn)); }
    bool is_main_thread() const override { return loop_->is_main_thread(); }
    bool run_in_order(std::move_only_function<void()> fn) override { return loop_->run_in_order(std::move(fn)); }
    bool serves_http_app_alias() const override { return false; }

    // ---------------------------------------------------------------- windows

    std::expected<void, std::string> create_window(const WindowSpec& given, const std::string& url) override {
        WindowSpec spec = given;
        if (options_.record_page_faults)
            spec.init_scripts.insert(spec.init_scripts.begin(), std::string(page_faults_script()));
        auto host = host_.lock();
        if (!host) return std::unexpected("the application is gone");
        if (released_) return std::unexpected("the application has ended");
        ensure_context(*host);
        // The app's own pages share one web process: a window on the app
        // origin is related to an open one. Any other origin gets a process
        // of its own, which a spare has started already.
        const bool app_page = shows_app_origin(url);
        std::shared_ptr<WebView> view;
        if (!app_page) view = std::move(spare_);
        if (view) tell_spare(SpareEvent::taken);
        auto made = WebWindow::make(context_.get(), spec, host->current_menu(), host_, loop_,
                                    [weak = weak_from_this()](const std::string& label) {
                                        if (auto self = weak.lock()) self->window_destroyed(label);
                                    },
                                    std::move(view), app_page ? app_process_view() : nullptr);
        if (!made) return std::unexpected(made.error());
        WebWindow& window = **made;
        windows_[spec.label] = std::move(*made);
        if (app_page) {
            app_windows_.insert(spec.label);
            window.view().on_process_ended([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->app_process_ended();
            });
        } else {
            window.view().on_process_ended([weak = weak_from_this(), label = spec.label] {
                if (auto self = weak.lock()) self->window_process_ended(label);
            });
        }
        window.open(spec, url);
        return {};
    }

    void close_window(const std::string& label) override {
        if (WebWindow* w = find(label)) w->close();
    }

    // One spare per hint, made at once: its web process takes longer to start
    // than the home's backend does, so it starts beside the starting window's.
    void window_hint_started() override {
        ++hints_;
        prepare_spare();
    }

    void window_hint_ended() override {
        if (hints_ > 0) --hints_;
        // A steady application keeps no web process that no window uses.
        if (hints_ == 0 && spare_) {
            spare_.reset();
            tell_spare(SpareEvent::dropped);
        }
    }
    void show_window(const std::string& label) override {
        if (WebWindow* w = find(label)) w->show();
    }
    void hide_window(const std::string& label) override {
        if (WebWindow* w = find(label)) w->hide();
    }
    void focus_window(const std::string& label) override {
        if (WebWindow* w = find(label)) w->present();
    }
    void unminimize_window(const std::string& label) override {
        if (WebWindow* w = find(label)) w->deiconify();
    }
    void set_window_title(const std::string& label, const std::string& title) override {
        if (WebWindow* w = find(label)) w->set_title(title);
    }
    void set_window_size(const std::string& label, double width, double height) override {
        if (WebWindow* w = find(label)) w->resize(width, height);
    }
    void start_dragging(const std::string& label) override {
        if (WebWindow* w = find(label)) w->begin_move_drag();
    }
    void toggle_maximize(const std::string& label) override {
        if (WebWindow* w = find(label)) w->toggle_maximize();
    }
    void navigate(const std::string& label, const std::string& url) override {
        WebWindow* w = find(label);
        if (!w) return;
        // A window that gave up comes back for the page it is sent to.
        if (w->gave_up())
            revive(label, url);
        else
            w->view().load(url);
    }
    void eval(const std::string& label, const std::string& script) override {
        if (WebWindow* w = find(label)) w->view().evaluate(script);
    }
    void deliver_event(const std::string& label, const std::string& event, const std::string& payload) override {
        if (WebWindow* w = find(label)) w->view().evaluate(dispatch_script(event, payload));
    }
    void menu_changed() override {
        auto host = host_.lock();
        if (!host) return;
        const Menu menu = host->current_menu();
        for (auto& [label, w] : windows_) w->set_menu(menu);
    }

    // ---------------------------------------------------------------- dialogs, opener, restart

    void show_dialog(const DialogRequest& request, std::function<void(DialogAnswer)> done) override {
        if (loop_->quit_requested()) {
            done({});
            return;
        }
        const auto* parent_label = std::visit([](const auto& d) { return &d.parent; }, request);
        WebWindow* parent = *parent_label ? find(**parent_label) : nullptr;
        dialogs_.show(request, parent ? parent->gtk_window() : nullptr, std::move(done));
    }

    std::expected<void, std::string> open_with_system(const std::string& target) override { return open_with_xdg(target); }
    std::expected<void, std::string> reveal_in_folder(const fs::path& item) override { return reveal_with_xdg(item); }

    void restart_process() override {
        // The same executable with the same arguments, replacing this process.
        const auto cmdline = platform::read_file("/proc/self/cmdline", 1 << 20);
        if (!cmdline) return;
        std::vector<std::string> args;
        for (std::string_view rest = *cmdline; !rest.empty();) {
            const auto end = rest.find('\0');
            args.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        if (args.empty()) return;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        std::cerr << "restart failed: cannot start the executable again\n";
    }

private:
    WebWindow* find(const std::string& label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    std::string label_of(WebKitWebView* view) const {
        for (const auto& [label, w] : windows_)
            if (w->view().view() == view) return label;
        return {};
    }

    static bool shows_app_origin(const std::string& url) {
        const auto parsed = qm::net::Url::parse(url);
        return parsed && is_app_scheme_url(*parsed);
    }

    // The view of an app window whose web process runs, if any: new app
    // windows join its process.
    WebKitWebView* app_process_view() {
        for (const auto& label : app_windows_)
            if (WebWindow* w = find(label); w && !w->view().process_ended()) return w->view().view();
        return nullptr;
    }

    // Runs `then` after `wait` (at idle when there is none), if the engine
    // is still there and its loop has not ended.
    void after(std::chrono::milliseconds wait, std::function<void(GtkEngine&)> then) {
        struct Call {
            std::weak_ptr<GtkEngine> engine;
            std::function<void(GtkEngine&)> then;
        };
        const GLibUserData call = hand_to_glib(Call{weak_from_this(), std::move(then)});
        const GSourceFunc run = +[](gpointer data) -> gboolean {
            const auto* call = static_cast<Call*>(data);
            if (auto engine = call->engine.lock(); engine && !engine->released_) call->then(*engine);
            return G_SOURCE_REMOVE;
        };
        if (wait <= std::chrono::milliseconds(0))
            g_idle_add_full(G_PRIORITY_DEFAULT, run, call.data, call.destroy);
        else
            g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), run, call.data, call.destroy);
    }

    std::optional<std::chrono::milliseconds> backoff(RecoveryBackoff& of) {
        return of.ended(options_.clock->monotonic_now());
    }

    // Every view of the shared process is told when it ends, one after the
    // other; the windows recover once all have heard, so that none is made
    // related to a view whose process is gone.
    void app_process_ended() {
        if (recovery_pending_ || released_) return;
        const auto wait = backoff(app_backoff_);
        if (!wait) {
            for (const auto& label : app_windows_)
                if (WebWindow* w = find(label); w && w->view().process_ended()) give_up(label, *w);
            return;
        }
        recovery_pending_ = true;
        after(std::chrono::milliseconds(0), [wait = *wait](GtkEngine& self) { self.recover_app_windows(wait); });
    }

    // The first window to recover starts a new web process, the others join it.
    void recover_app_windows(std::chrono::milliseconds wait) {
        recovery_pending_ = false;
        if (loop_->quit_requested()) return;
        for (const auto& label : app_windows_) {
            WebWindow* w = find(label);
            if (!w || !w->view().process_ended()) continue;
            recover(label, *w, app_process_view(), wait);
        }
    }

    // A window with a web process of its own (the live window) gets a new
    // one, which loads the page it showed.
    void window_process_ended(const std::string& label) {
        if (released_ || !find(label)) return;
        const auto wait = backoff(backoffs_.try_emplace(label, options_.recovery).first->second);
        if (!wait) {
            give_up(label, *find(label));
            return;
        }
        after(std::chrono::milliseconds(0), [label, wait = *wait](GtkEngine& self) {
            WebWindow* w = self.find(label);
            if (!w || !w->view().process_ended() || self.loop_->quit_requested()) return;
            self.recover(label, *w, nullptr, wait);
        });
    }

    // The notice in place of the page, whose button brings the window back
    // on the page it showed.
    void give_up(const std::string& label, WebWindow& w) {
        w.give_up(kPageKeepsStoppingText, kReloadPageText, [weak = weak_from_this(), label] {
            if (auto self = weak.lock())
                self->after(std::chrono::milliseconds(0), [label](GtkEngine& engine) { engine.revive(label, std::nullopt); });
        });
    }

    // A window that gave up, brought back by its button or a navigation: a
    // new web process, and `url` or the page it showed. Someone asked for the
    // page, so the ends before count no more; a page that keeps bringing its
    // process down ends at the notice again after as many.
    void revive(const std::string& label, const std::optional<std::string>& url) {
        WebWindow* w = find(label);
        if (!w || !w->gave_up() || released_ || loop_->quit_requested()) return;
        const bool app_window = app_windows_.contains(label);
        if (app_window)
            app_backoff_.start_over();
        else if (auto it = backoffs_.find(label); it != backoffs_.end())
            it->second.start_over();
        if (auto revived = w->revive(context_.get(), app_window ? app_process_view() : nullptr, url); !revived)
            std::cerr << "window " << label << " did not come back: " << revived.error() << "\n";
    }

    // The new web process starts at once, whatever the wait: the engine
    // ends the whole program when a process it starts dies before it has
    // reported in, and right after one has ended is when a new one is least
    // likely to meet the same fate. What waits is the page, which is what a
    // page that brings its process down needs.
    void recover(const std::string& label, WebWindow& w, WebKitWebView* related, std::chrono::milliseconds wait) {
        const bool page_later = wait > std::chrono::milliseconds(0);
        if (auto recovered = w.recover(context_.get(), related, page_later); !recovered) {
            std::cerr << "window " << label << " did not recover: " << recovered.error() << "\n";
            return;
        }
        if (!page_later) return;
        after(wait, [label, build = w.view().builds()](GtkEngine& self) {
            if (self.loop_->quit_requested()) return;
            if (WebWindow* shown = self.find(label)) shown->view().show_held_page(build);
        });
    }

    void prepare_spare() {
        auto host = host_.lock();
        if (hints_ == 0 || spare_ || !host || released_ || loop_->quit_requested()) return;
        ensure_context(*host);
        auto made = WebView::make_spare(context_.get(), host_, loop_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->tell_spare(SpareEvent::ready);
        });
        // Without a spare the window is made as usual.
        if (!made) return;
        spare_ = std::move(*made);
        tell_spare(SpareEvent::prepared);
    }

    // Everything of GTK and WebKit goes here, on the main thread, as the loop
    // ends: the last handle on the application (and so on this engine) may be
    // let go on any thread, later, even while the process exits or another
    // loop runs, and GTK and WebKit objects must not be freed there.
    void release_gtk() {
        released_ = true;
        dialogs_.cancel_all();
        // Moved out first: a window that goes reports itself gone into windows_.
        auto windows = std::move(windows_);
        windows_.clear();
        windows.clear();
        app_windows_.clear();
        spare_.reset();
        downloads_.disconnect();
        let_context_go();
    }

    // WebKit may let go of the web context only in work of its own on this
    // thread's loop, a few turns after the last view has gone. The loop
    // turns until that is done, so that the context
    // ends here, on the main thread, and nothing of WebKit is left to the
    // thread that lets go of the application. Bounded, in case it never is.
    void let_context_go() {
        if (!context_) return;
        bool last = false;
        const GToggleNotify told = +[](gpointer data, GObject*, gboolean is_last) {
            if (is_last) *static_cast<bool*>(data) = true;
        };
        GObject* context = G_OBJECT(context_.get());
        g_object_add_toggle_ref(context, told, &last);
        context_.reset();  // the toggle reference is the engine's last
        // Wakes the waiting turns now and then: WebKit's leave-taking may need
        // no source of this thread's loop to become ready.
        const guint tick = g_timeout_add(5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        const auto until = options_.clock->monotonic_now() + kContextReleaseLimit;
        while (!last && options_.clock->monotonic_now() < until) g_main_context_iteration(nullptr, TRUE);
        g_source_remove(tick);
        g_object_remove_toggle_ref(context, told, &last);
    }

    void tell_spare(SpareEvent event) {
        if (options_.spare_events) options_.spare_events(event);
    }

    void window_destroyed(const std::string& label) {
        windows_.erase(label);
        app_windows_.erase(label);
        backoffs_.erase(label);
        if (auto host = host_.lock()) host->on_window_destroyed(label);
    }

    // One web context for every window, made with the first one: local storage
    // is shared between windows and kept under the app's local data folder.
    void ensure_context(EngineHost& host) {
        if (context_) return;
        auto dir = options_.ephemeral_web_data ? std::nullopt : host.web_data_dir();
        GObjectPtr<WebKitWebsiteDataManager> data;
        if (dir) {
            const std::string base = dir->string(), cache = (*dir / "cache").string();
            data = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
                "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
        } else {
            data = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
        }
        context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
        register_app_scheme(context_.get(), host_);
        downloads_ = watch_downloads(context_.get(), host_, [weak = weak_from_this()](WebKitWebView* view) {
            auto self = weak.lock();
            return self ? self->label_of(view) : std::string();
        });
    }

    // In this order, so that the windows (and their handlers) go first and
    // the context their views use goes last.
    const EngineOptions options_;
    const std::shared_ptr<MainLoop> loop_;
    std::weak_ptr<EngineHost> host_;
    GObjectPtr<WebKitWebContext> context_;
    SignalConnection downloads_;
    GtkDialogs dialogs_;
    std::map<std::string, std::unique_ptr<WebWindow>> windows_;
    std::set<std::string> app_windows_;  // the windows made on the app origin
    bool recovery_pending_ = false;
    RecoveryBackoff app_backoff_{options_.recovery};   // the app windows' shared process
    std::map<std::string, RecoveryBackoff> backoffs_;  // each other window's own
    int hints_ = 0;
    std::shared_ptr<WebView> spare_;
    bool released_ = false;  // the loop has ended: nothing of GTK is made again
};

}  // namespace

std::expected<std::shared_ptr<Engine>, std::string> make_engine(EngineOptions options) {
    choose_render_mode();
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    return std::make_shared<GtkEngine>(options);
}

}  // namespace qm::framework::gtk
