#include "framework/gtk/gtk_engine.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/gtk/bridge_script.h"
#include "framework/opener.h"
#include "platform/random.h"

namespace qm::framework::gtk {

namespace fs = std::filesystem;

namespace {

std::string random_token() {
    auto token = qm::platform::random_hex(16);
    if (!token) throw std::runtime_error("no random source for the page bridge: " + token.error());
    return *token;
}

std::optional<std::string> view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri) return std::nullopt;
    return std::string(uri);
}

// "scheme://host[:port]" of a URL text, for custom schemes too.
std::string origin_of(const std::optional<std::string>& url) {
    if (!url) return {};
    auto parsed = qm::net::Url::parse(*url);
    if (!parsed || !parsed->host) return {};
    std::string out = parsed->scheme + "://" + *parsed->host;
    if (parsed->port) out += ":" + std::to_string(*parsed->port);
    return out;
}

std::string header_value(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (g_ascii_strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return {};
}

GtkMessageType message_type(DialogKind kind) {
    switch (kind) {
        case DialogKind::warning: return GTK_MESSAGE_WARNING;
        case DialogKind::error: return GTK_MESSAGE_ERROR;
        default: return GTK_MESSAGE_INFO;
    }
}

}  // namespace

class GtkEngine : public Engine, public std::enable_shared_from_this<GtkEngine> {
public:
    struct Win {
        GtkEngine* engine = nullptr;
        std::string label;
        GtkWidget* window = nullptr;
        GtkWidget* box = nullptr;
        GtkWidget* menubar = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;
        std::string token;
        std::uint64_t generation = 0;  // counts committed documents
        std::string initial_uri;
        bool initial_pending = true;
    };

    explicit GtkEngine(EngineOptions options) : options_(options), main_id_(std::this_thread::get_id()) {}

    ~GtkEngine() override {
        if (context_) g_object_unref(context_);
    }

    // ---------------------------------------------------------------- loop

    void attach(std::weak_ptr<EngineHost> host) override { host_ = std::move(host); }

    void run(std::function<void()> on_ready) override {
        main_id_ = std::this_thread::get_id();
        if (!quit_requested_) {
            post([on_ready = std::move(on_ready)]() mutable { on_ready(); });
            running_ = true;
            gtk_main();
            running_ = false;
        }
        // Work posted too late never runs; dropping it lets its waiters go.
        std::deque<std::move_only_function<void()>> dropped;
        {
            std::lock_guard lock(queue_m_);
            loop_ended_ = true;
            dropped.swap(queue_);
        }
        dropped.clear();
        answer_open_dialogs();
    }

    void quit() override {
        quit_requested_ = true;
        answer_open_dialogs();
        if (running_) gtk_main_quit();
    }

    bool post(std::move_only_function<void()> fn) override {
        bool wake = false;
        {
            std::lock_guard lock(queue_m_);
            if (loop_ended_) return false;
            queue_.push_back(std::move(fn));
            wake = !wake_pending_;
            wake_pending_ = true;
        }
        if (wake) {
            // The closure keeps the engine alive until the idle source ran or was dropped.
            auto* keep = new std::shared_ptr<GtkEngine>(shared_from_this());
            g_idle_add_full(
                G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
                    (*static_cast<std::shared_ptr<GtkEngine>*>(data))->drain();
                    return G_SOURCE_REMOVE;
                },
                keep, +[](gpointer data) { delete static_cast<std::shared_ptr<GtkEngine>*>(data); });
        }
        return true;
    }

    bool is_main_thread() const override { return std::this_thread::get_id() == main_id_; }
    bool serves_http_app_alias() const override { return false; }

    // ---------------------------------------------------------------- windows

    std::expected<void, std::string> create_window(const WindowSpec& spec, const std::string& url) override {
        auto host = host_.lock();
        if (!host) return std::unexpected("the application is gone");
        ensure_context(*host);

        auto win = std::make_unique<Win>();
        Win* w = win.get();
        w->engine = this;
        w->label = spec.label;
        w->token = random_token();
        w->initial_uri = url;

        w->content = webkit_user_content_manager_new();
        if (!webkit_user_content_manager_register_script_message_handler(w->content, kBridgeHandlerName)) {
            g_object_unref(w->content);
            return std::unexpected("cannot register the page bridge for window " + spec.label);
        }
        g_signal_connect(w->content, "script-message-received::desktopBridge", G_CALLBACK(on_script_message), w);
        add_user_script(w->content, bridge_script(spec.label, w->token));
        for (const auto& script : spec.init_scripts) add_user_script(w->content, script);

        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                               w->content, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(spec.width), static_cast<int>(spec.height));
        if (spec.min_width || spec.min_height)
            gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(spec.min_width.value_or(-1)),
                                        static_cast<int>(spec.min_height.value_or(-1)));
        if (spec.centered) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
        if (!spec.closable) {
            gtk_window_set_deletable(GTK_WINDOW(w->window), FALSE);
            // Some window managers offer a close action anyway: refuse its request.
            g_signal_connect(w->window, "delete-event", G_CALLBACK(gtk_true), nullptr);
        }

        w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(w->window), w->box);
        w->menubar = build_menubar(w, host->current_menu());
        gtk_box_pack_start(GTK_BOX(w->box), w->menubar, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);

        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
        g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
        g_signal_connect(w->view, "notify::uri", G_CALLBACK(on_uri_changed), w);
        g_signal_connect(w->view, "size-allocate", G_CALLBACK(on_view_size), w);
        g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w);
        g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w);
        g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);

        windows_[spec.label] = std::move(win);
        gtk_widget_show_all(w->box);
        if (spec.visible) gtk_widget_show(w->window);
        webkit_web_view_load_uri(w->view, url.c_str());
        return {};
    }

    void close_window(const std::string& label) override {
        if (Win* w = find(label)) gtk_widget_destroy(w->window);
    }
    void show_window(const std::string& label) override {
        if (Win* w = find(label)) {
            gtk_widget_show(w->window);
            report(label, WindowChange{.visible = true});
        }
    }
    void hide_window(const std::string& label) override {
        if (Win* w = find(label)) {
            gtk_widget_hide(w->window);
            report(label, WindowChange{.visible = false});
        }
    }
    void focus_window(const std::string& label) override {
        if (Win* w = find(label)) gtk_window_present(GTK_WINDOW(w->window));
    }
    void unminimize_window(const std::string& label) override {
        if (Win* w = find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
    }
    void set_window_title(const std::string& label, const std::string& title) override {
        if (Win* w = find(label)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    }
    void set_window_size(const std::string& label, double width, double height) override {
        if (Win* w = find(label)) gtk_window_resize(GTK_WINDOW(w->window), static_cast<int>(width), static_cast<int>(height));
    }
    void start_dragging(const std::string& label) override {
        Win* w = find(label);
        if (!w) return;
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    }
    void toggle_maximize(const std::string& label) override {
        Win* w = find(label);
        if (!w) return;
        if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
            gtk_window_unmaximize(GTK_WINDOW(w->window));
        else
            gtk_window_maximize(GTK_WINDOW(w->window));
    }
    void navigate(const std::string& label, const std::string& url) override {
        if (Win* w = find(label)) webkit_web_view_load_uri(w->view, url.c_str());
    }
    void eval(const std::string& label, const std::string& script) override {
        if (Win* w = find(label)) evaluate(w, script);
    }
    void deliver_event(const std::string& label, const std::string& event, const std::string& payload) override {
        if (Win* w = find(label)) evaluate(w, dispatch_script(event, payload));
    }
    void menu_changed() override {
        auto host = host_.lock();
        if (!host) return;
        const Menu menu = host->current_menu();
        for (auto& [label, w] : windows_) {
            gtk_widget_destroy(w->menubar);
            w->menubar = build_menubar(w.get(), menu);
            gtk_box_pack_start(GTK_BOX(w->box), w->menubar, FALSE, FALSE, 0);
            gtk_box_reorder_child(GTK_BOX(w->box), w->menubar, 0);
            gtk_widget_show_all(w->menubar);
        }
    }

    // ---------------------------------------------------------------- dialogs

    void show_dialog(const DialogRequest& request, std::function<void(DialogAnswer)> done) override {
        if (quit_requested_) {
            done({});
            return;
        }
        std::visit([&](const auto& d) { show(d, std::move(done)); }, request);
    }

    std::expected<void, std::string> open_with_system(const std::string& target) override { return open_with_xdg(target); }
    std::expected<void, std::string> reveal_in_folder(const fs::path& item) override { return reveal_with_xdg(item); }

    void restart_process() override {
        // The same executable with the same arguments, replacing this process.
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::vector<std::string> args;
        std::string arg;
        while (std::getline(in, arg, '\0')) args.push_back(arg);
        if (args.empty()) return;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        std::cerr << "restart failed: cannot start the executable again\n";
    }

private:
    // ---------------------------------------------------------------- helpers

    Win* find(const std::string& label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    Win* find(WebKitWebView* view) {
        for (auto& [label, w] : windows_)
            if (w->view == view) return w.get();
        return nullptr;
    }

    void report(const std::string& label, const WindowChange& change) {
        if (auto host = host_.lock()) host->on_window_changed(label, change);
    }

    void drain() {
        for (;;) {
            std::move_only_function<void()> fn;
            {
                std::lock_guard lock(queue_m_);
                if (queue_.empty()) {
                    wake_pending_ = false;
                    return;
                }
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
        }
    }

    static void evaluate(Win* w, const std::string& script) {
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    static void add_user_script(WebKitUserContentManager* content, const std::string& source) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    void ensure_context(EngineHost& host) {
        if (context_) return;
        WebKitWebsiteDataManager* data = nullptr;
        auto dir = options_.ephemeral_web_data ? std::nullopt : host.web_data_dir();
        if (dir) {
            const std::string base = dir->string(), cache = (*dir / "cache").string();
            data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
        } else {
            data = webkit_website_data_manager_new_ephemeral();
        }
        context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), on_app_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
        g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
    }

    // ---------------------------------------------------------------- menus

    struct MenuTarget {
        GtkEngine* engine;
        std::string label;  // the window
        std::string id;
        std::optional<PredefinedAction> action;
    };

    GtkWidget* build_menubar(Win* w, const Menu& menu) {
        GtkWidget* bar = gtk_menu_bar_new();
        for (const auto& sub : menu.submenus) gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_submenu(w, sub));
        return bar;
    }

    GtkWidget* build_submenu(Win* w, const Submenu& sub) {
        GtkWidget* item = gtk_menu_item_new_with_label(sub.title.c_str());
        GtkWidget* menu = gtk_menu_new();
        for (const auto& entry : sub.entries) {
            GtkWidget* child = nullptr;
            if (const auto* it = std::get_if<MenuItem>(&entry)) {
                child = gtk_menu_item_new_with_label(it->label.c_str());
                gtk_widget_set_sensitive(child, it->enabled);
                connect_target(child, new MenuTarget{this, w->label, it->id, std::nullopt});
            } else if (const auto* p = std::get_if<PredefinedItem>(&entry)) {
                child = gtk_menu_item_new_with_label(p->label.c_str());
                connect_target(child, new MenuTarget{this, w->label, {}, p->action});
            } else if (std::holds_alternative<MenuSeparator>(entry)) {
                child = gtk_separator_menu_item_new();
            } else {
                child = build_submenu(w, std::get<Submenu>(entry));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), child);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
        return item;
    }

    static void connect_target(GtkWidget* item, MenuTarget* target) {
        g_object_set_data_full(G_OBJECT(item), "qm-target", target, +[](gpointer p) { delete static_cast<MenuTarget*>(p); });
        g_signal_connect(item, "activate", G_CALLBACK(on_menu_activate), target);
    }

    static void on_menu_activate(GtkMenuItem*, gpointer data) {
        auto* t = static_cast<MenuTarget*>(data);
        GtkEngine* self = t->engine;
        auto host = self->host_.lock();
        if (!host) return;
        if (!t->action) {
            host->on_menu(t->id, t->label);
            return;
        }
        Win* w = self->find(t->label);
        auto editing = [&](const char* command) {
            if (w) webkit_web_view_execute_editing_command(w->view, command);
        };
        switch (*t->action) {
            case PredefinedAction::quit: host->on_quit_requested(); break;
            case PredefinedAction::close_window:
                if (w) gtk_widget_destroy(w->window);
                break;
            case PredefinedAction::minimize:
                if (w) gtk_window_iconify(GTK_WINDOW(w->window));
                break;
            case PredefinedAction::maximize: self->toggle_maximize(t->label); break;
            case PredefinedAction::fullscreen:
                if (w) {
                    GdkWindow* gw = gtk_widget_get_window(w->window);
                    if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
                        gtk_window_unfullscreen(GTK_WINDOW(w->window));
                    else
                        gtk_window_fullscreen(GTK_WINDOW(w->window));
                }
                break;
            case PredefinedAction::undo: editing(WEBKIT_EDITING_COMMAND_UNDO); break;
            case PredefinedAction::redo: editing(WEBKIT_EDITING_COMMAND_REDO); break;
            case PredefinedAction::cut: editing(WEBKIT_EDITING_COMMAND_CUT); break;
            case PredefinedAction::copy: editing(WEBKIT_EDITING_COMMAND_COPY); break;
            case PredefinedAction::paste: editing(WEBKIT_EDITING_COMMAND_PASTE); break;
            case PredefinedAction::select_all: editing(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
            case PredefinedAction::about: {
                const AppConfig& config = host->app_config();
                gtk_show_about_dialog(w ? GTK_WINDOW(w->window) : nullptr, "program-name", config.product_name.c_str(),
                                      "version", config.version.c_str(), nullptr);
                break;
            }
        }
    }

    // ---------------------------------------------------------------- dialogs

    struct OpenDialog {
        GtkWidget* dialog = nullptr;               // message dialogs
        GtkFileChooserNative* chooser = nullptr;   // file choosers
        std::function<void(DialogAnswer)> done;
    };

    GtkWindow* parent_window(const std::optional<std::string>& label) {
        if (!label) return nullptr;
        Win* w = find(*label);
        return w ? GTK_WINDOW(w->window) : nullptr;
    }

    void finish_dialog(void* key, DialogAnswer answer) {
        auto it = open_dialogs_.find(key);
        if (it == open_dialogs_.end()) return;
        OpenDialog d = std::move(it->second);
        open_dialogs_.erase(it);
        if (d.dialog) gtk_widget_destroy(d.dialog);
        if (d.chooser) g_object_unref(d.chooser);
        if (d.done) d.done(std::move(answer));
    }

    void answer_open_dialogs() {
        while (!open_dialogs_.empty()) finish_dialog(open_dialogs_.begin()->first, {});
    }

    static void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
        auto* self = static_cast<GtkEngine*>(data);
        DialogAnswer answer;
        answer.confirmed = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_ACCEPT;
        self->finish_dialog(dialog, answer);
    }

    void show_message(GtkWindow* parent, DialogKind kind, const std::string& title, const std::string& message,
                      const std::optional<std::pair<std::string, std::string>>& buttons,
                      std::function<void(DialogAnswer)> done) {
        GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   message_type(kind), buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s",
                                                   message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        if (buttons) {
            gtk_dialog_add_button(GTK_DIALOG(dialog), buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
            gtk_dialog_add_button(GTK_DIALOG(dialog), buttons->second.c_str(), GTK_RESPONSE_CANCEL);
        }
        open_dialogs_[dialog] = OpenDialog{dialog, nullptr, std::move(done)};
        g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), this);
        gtk_widget_show(dialog);
    }

    void show(const MessageDialog& d, std::function<void(DialogAnswer)> done) {
        show_message(parent_window(d.parent), d.kind, d.title, d.message, std::nullopt, std::move(done));
    }
    void show(const ConfirmDialog& d, std::function<void(DialogAnswer)> done) {
        show_message(parent_window(d.parent), d.kind, d.title, d.message, std::pair{d.ok_label, d.cancel_label},
                     std::move(done));
    }

    static void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
        auto* self = static_cast<GtkEngine*>(data);
        DialogAnswer answer;
        if (response == GTK_RESPONSE_ACCEPT) {
            if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
                answer.confirmed = true;
                answer.path = fs::path(file);
                g_free(file);
            }
        }
        self->finish_dialog(native, answer);
    }

    void show_chooser(GtkFileChooserAction action, const std::string& title, const std::vector<FileFilter>& filters,
                      const std::optional<fs::path>& directory, const std::string& file_name,
                      const std::optional<std::string>& parent, std::function<void(DialogAnswer)> done) {
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(title.c_str(), parent_window(parent), action, nullptr, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        for (const auto& f : filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(fc, filter);
        }
        if (directory) gtk_file_chooser_set_current_folder(fc, directory->c_str());
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
            if (!file_name.empty()) gtk_file_chooser_set_current_name(fc, file_name.c_str());
        }
        open_dialogs_[chooser] = OpenDialog{nullptr, chooser, std::move(done)};
        g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), this);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    void show(const OpenFileDialog& d, std::function<void(DialogAnswer)> done) {
        show_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, d.title, d.filters, d.directory, {}, d.parent, std::move(done));
    }
    void show(const SaveFileDialog& d, std::function<void(DialogAnswer)> done) {
        show_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, d.title, d.filters, d.directory, d.file_name, d.parent,
                     std::move(done));
    }
    void show(const PickFolderDialog& d, std::function<void(DialogAnswer)> done) {
        show_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, d.title, {}, d.directory, {}, d.parent, std::move(done));
    }

    // ---------------------------------------------------------------- web view signals

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* w = static_cast<Win*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        char* raw = jsc_value_to_string(value);
        const std::string text = raw ? raw : "";
        g_free(raw);
        const auto message = nlohmann::json::parse(text, nullptr, false);
        // Only the window's own bridge knows the token; anything else is dropped unanswered.
        if (!message.is_object() || message.value("token", "") != w->token) return;
        if (!message.contains("id") || !message["id"].is_string() || !message.contains("cmd") || !message["cmd"].is_string())
            return;
        const std::string id = message["id"];
        const std::string command = message["cmd"];
        Payload payload = std::string("{}");
        if (message.contains("bytes") && message["bytes"].is_string()) {
            const std::string b64 = message["bytes"];
            gsize size = 0;
            guchar* bytes = g_base64_decode(b64.c_str(), &size);
            payload = std::vector<std::uint8_t>(bytes, bytes + size);
            g_free(bytes);
        } else if (message.contains("args") && message["args"].is_string()) {
            payload = message["args"].get<std::string>();
        }

        GtkEngine* self = w->engine;
        auto host = self->host_.lock();
        if (!host) return;
        const std::string label = w->label;
        const std::uint64_t generation = w->generation;
        std::weak_ptr<GtkEngine> weak = self->shared_from_this();
        Responder::Sink reply = [weak, label, generation, id](bool ok, std::string json) {
            auto engine = weak.lock();
            if (!engine) return;
            engine->post([weak, label, generation, id, ok, json = std::move(json)] {
                auto e = weak.lock();
                if (!e) return;
                Win* target = e->find(label);
                // An answer for a page that has gone away is dropped.
                if (!target || target->generation != generation) return;
                evaluate(target, settle_script(id, ok, json));
            });
        };
        host->on_invoke(label, view_uri(w->view), true, command, std::move(payload), std::move(reply));
    }

    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* w = static_cast<Win*>(data);
        GtkEngine* self = w->engine;
        auto host = self->host_.lock();
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // What the web view cannot show becomes a download (the download handler decides on it).
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const std::string uri = webkit_uri_request_get_uri(request);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            if (host) host->on_new_window(w->label, uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        (void)view;
        bool allowed = false;
        if (w->initial_pending && uri == w->initial_uri) {
            allowed = true;  // the window's own first page
        } else if (host) {
            allowed = host->on_navigation(w->label, uri);
        }
        w->initial_pending = false;
        if (allowed)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* w = static_cast<Win*>(data);
        if (auto host = w->engine->host_.lock()) {
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            host->on_new_window(w->label, webkit_uri_request_get_uri(request));
        }
        return nullptr;  // never a new web view
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<Win*>(data);
        auto host = w->engine->host_.lock();
        if (!host) return;
        const std::string uri = view_uri(view).value_or("");
        switch (event) {
            case WEBKIT_LOAD_STARTED: host->on_page_load(w->label, PageLoadKind::started, uri); break;
            case WEBKIT_LOAD_COMMITTED:
                ++w->generation;
                host->on_document_started(w->label);
                break;
            case WEBKIT_LOAD_FINISHED: host->on_page_load(w->label, PageLoadKind::finished, uri); break;
            default: break;
        }
    }

    static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
        auto* w = static_cast<Win*>(data);
        if (auto uri = view_uri(view)) w->engine->report(w->label, WindowChange{.url = *uri});
    }

    static void on_view_size(GtkWidget*, GdkRectangle* allocation, gpointer data) {
        auto* w = static_cast<Win*>(data);
        w->engine->report(w->label, WindowChange{.inner_size = std::pair<double, double>(allocation->width, allocation->height)});
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* w = static_cast<Win*>(data);
        const bool minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        w->engine->report(w->label, WindowChange{.minimized = minimized});
        return FALSE;
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Win*>(data);
        w->engine->report(w->label, WindowChange{.focused = true});
        return FALSE;
    }

    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Win*>(data);
        w->engine->report(w->label, WindowChange{.focused = false});
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Win*>(data);
        GtkEngine* self = w->engine;
        const std::string label = w->label;
        // Nothing of this window may call back once it is gone.
        g_signal_handlers_disconnect_by_data(w->view, w);
        g_signal_handlers_disconnect_by_data(w->content, w);
        g_signal_handlers_disconnect_by_data(w->window, w);
        g_object_unref(w->content);
        self->windows_.erase(label);
        if (auto host = self->host_.lock()) host->on_window_destroyed(label);
    }

    // ---------------------------------------------------------------- app scheme

    static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkEngine*>(data);
        auto host = self->host_.lock();
        if (!host) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application is gone");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        AppRequest req;
        req.url = webkit_uri_scheme_request_get_uri(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        req.method = method ? method : "GET";
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            soup_message_headers_foreach(
                headers,
                +[](const char* name, const char* value, gpointer out) {
                    static_cast<Headers*>(out)->emplace_back(name, value);
                },
                &req.headers);
        }
        if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) req.window_origin = origin_of(view_uri(view));

        AppResponse answer = host->on_app_request(req);
        GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
        const std::string content_type = header_value(answer.headers, "Content-Type");
        if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // ---------------------------------------------------------------- downloads

    struct DownloadState {
        GtkEngine* engine;
        std::string label;
        std::string url;
        fs::path destination;
        bool accepted = false;
        bool failed = false;
    };

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* self = static_cast<GtkEngine*>(data);
        auto* state = new DownloadState{self, {}, {}, {}, false, false};
        if (WebKitWebView* view = webkit_download_get_web_view(download))
            if (Win* w = self->find(view)) state->label = w->label;
        if (WebKitURIRequest* request = webkit_download_get_request(download)) state->url = webkit_uri_request_get_uri(request);
        g_object_set_data_full(G_OBJECT(download), "qm-download", state,
                               +[](gpointer p) { delete static_cast<DownloadState*>(p); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
        g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
        g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
    }

    static gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
        auto* state = static_cast<DownloadState*>(data);
        auto host = state->engine->host_.lock();
        auto dir = host ? host->download_dir() : std::nullopt;
        // Only the last part of the suggested name: a server cannot pick the folder.
        const fs::path name = fs::path(suggested ? suggested : "").filename();
        const bool usable = dir && !name.empty() && name != "." && name != "..";
        if (usable) state->destination = *dir / name;
        if (!usable || state->label.empty() ||
            !host->on_download_requested(state->label, state->url, state->destination)) {
            webkit_download_cancel(download);
            return TRUE;
        }
        state->accepted = true;
        if (char* uri = g_filename_to_uri(state->destination.c_str(), nullptr, nullptr)) {
            webkit_download_set_destination(download, uri);
            g_free(uri);
        }
        return TRUE;
    }

    static void on_download_failed(WebKitDownload*, GError*, gpointer data) {
        static_cast<DownloadState*>(data)->failed = true;
    }

    static void on_download_finished(WebKitDownload*, gpointer data) {
        auto* state = static_cast<DownloadState*>(data);
        if (!state->accepted) return;  // refused: it never began
        if (auto host = state->engine->host_.lock())
            host->on_download_finished(state->label, state->url, state->destination, !state->failed);
    }

    EngineOptions options_;
    std::thread::id main_id_;
    std::weak_ptr<EngineHost> host_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<Win>> windows_;
    std::map<void*, OpenDialog> open_dialogs_;
    bool running_ = false;
    bool quit_requested_ = false;

    std::mutex queue_m_;
    std::deque<std::move_only_function<void()>> queue_;
    bool wake_pending_ = false;
    bool loop_ended_ = false;
};

std::expected<std::shared_ptr<Engine>, std::string> make_engine(EngineOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    return std::make_shared<GtkEngine>(options);
}

}  // namespace qm::framework::gtk
