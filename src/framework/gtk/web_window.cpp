/*
 * Builds a GTK toplevel around one vertical box, with the menu bar in its first place and the web
 * view, or a notice standing in for it, below. make() gets the view ready first, then assembles
 * the window, and open() shows it and loads the page. GTK signal handlers pass state changes to
 * the host through report(), while show() and hide() report for themselves. When the web process
 * ends, recover() swaps the view's widget, give_up() puts the notice there and revive() turns the
 * notice back into a view.
 */
#include "framework/gtk/web_window.h"

#include <utility>

namespace qm::framework::gtk {

// The view comes before any GTK window, so a failed adopt or make returns with no toplevel to
// undo. The window sits on the heap from the start because the signal handlers capture its
// address.
std::expected<std::unique_ptr<WebWindow>, std::string> WebWindow::make(WebKitWebContext* context,
                                                                       const WindowSpec& spec, const Menu& menu,
                                                                       std::weak_ptr<EngineHost> host,
                                                                       std::weak_ptr<MainLoop> loop,
                                                                       Destroyed on_destroyed,
                                                                       std::shared_ptr<WebView> spare,
                                                                       WebKitWebView* related) {
    std::shared_ptr<WebView> view = std::move(spare);
    if (view) {
        if (auto adopted = view->adopt(spec.label, spec.init_scripts); !adopted)
            return std::unexpected(adopted.error());
    } else {
        // `host` is passed as a copy because the window below still needs it; `loop` has no
        // further use here and is moved.
        auto made = WebView::make(context, related, spec.label, spec.init_scripts, host, std::move(loop));
        if (!made) return std::unexpected(made.error());
        view = std::move(*made);
    }
    std::unique_ptr<WebWindow> w(new WebWindow(spec.label, std::move(host), std::move(on_destroyed)));
    w->view_ = std::move(view);

    w->toplevel_ = ToplevelPtr(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = w->gtk_window();
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(spec.width), static_cast<int>(spec.height));
    // Kept rather than applied at once, because each widget the view gets later needs the same
    // size request again in pack_view().
    w->min_width_ = spec.min_width;
    w->min_height_ = spec.min_height;
    if (spec.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // Has to be set before connect_signals(), which reads it to decide whether to refuse delete
    // requests.
    w->closable_ = spec.closable;
    if (!spec.closable) gtk_window_set_deletable(window, FALSE);

    w->box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), w->box_);
    w->set_menu(menu);
    w->pack_view();
    w->connect_signals();
    return w;
}

// Puts the view's current widget into the box, for a new window and after each recover() or
// revive(). The minimum size is asked of the view, not the toplevel, so the menu bar's height
// comes on top of it. In GTK, -1 leaves a direction without a request: a minimum width of 400
// alone gives (400, -1).
void WebWindow::pack_view() {
    if (min_width_ || min_height_)
        gtk_widget_set_size_request(view_->widget(), static_cast<int>(min_width_.value_or(-1)),
                                    static_cast<int>(min_height_.value_or(-1)));
    gtk_box_pack_start(GTK_BOX(box_), view_->widget(), TRUE, TRUE, 0);
}

std::expected<void, std::string> WebWindow::recover(WebKitWebContext* context, WebKitWebView* related,
                                                   bool page_later) {
    // The view keeps its own reference to the old widget until it rebuilds.
    gtk_container_remove(GTK_CONTAINER(box_), view_->widget());
    if (auto rebuilt = view_->rebuild(context, related, page_later); !rebuilt) return rebuilt;
    pack_view();
    // The box was shown earlier, and that does not reach a child added since, so the new widget
    // has to be shown itself.
    gtk_widget_show(view_->widget());
    return {};
}

void WebWindow::give_up(std::string_view text, std::string_view button, std::function<void()> reload) {
    // A second call keeps the first notice, with its text and its reload handler.
    if (notice_) return;
    view_->stop();
    gtk_container_remove(GTK_CONTAINER(box_), view_->widget());
    notice_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_valign(notice_, GTK_ALIGN_CENTER);
    // A string_view need not end in a null character, which GTK requires, so the text goes through
    // a std::string.
    GtkWidget* label = gtk_label_new(std::string(text).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_box_pack_start(GTK_BOX(notice_), label, FALSE, FALSE, 0);
    GtkWidget* reload_button = gtk_button_new_with_label(std::string(button).c_str());
    gtk_widget_set_halign(reload_button, GTK_ALIGN_CENTER);
    // The button goes with the notice, and its handler with it.
    connect_for_instance_life<void(GtkButton*)>(reload_button, "clicked",
                                                [reload = std::move(reload)](GtkButton*) { reload(); });
    gtk_box_pack_start(GTK_BOX(notice_), reload_button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box_), notice_, TRUE, TRUE, 0);
    gtk_widget_show_all(notice_);
}

std::expected<void, std::string> WebWindow::revive(WebKitWebContext* context, WebKitWebView* related,
                                                  const std::optional<std::string>& url) {
    if (!notice_) return {};
    // The notice goes only after the view has come back. On an error it stays, gave_up() remains
    // true and revive() can be tried again.
    if (auto revived = view_->revive(context, related, url); !revived) return revived;
    // notice_ is emptied before the widget is destroyed, so nothing that runs during the
    // destruction finds a pointer to a dying notice.
    gtk_widget_destroy(std::exchange(notice_, nullptr));
    pack_view();
    gtk_widget_show(view_->widget());
    return {};
}

WebWindow::WebWindow(std::string label, std::weak_ptr<EngineHost> host, Destroyed on_destroyed)
    : label_(std::move(label)), host_(std::move(host)), on_destroyed_(std::move(on_destroyed)) {}

WebWindow::~WebWindow() = default;

void WebWindow::connect_signals() {
    // The handlers belong to signals_, which this window owns: `this` outlives them.
    GtkWidget* window = toplevel_.get();
    signals_.push_back(connect_signal<gboolean(GtkWidget*, GdkEventWindowState*)>(
        window, "window-state-event", [this](GtkWidget*, GdkEventWindowState* event) -> gboolean {
            // GTK sends this event for other state changes too, so maximizing a window, for
            // example, reports minimized = false again.
            report(WindowChange{.minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0});
            // FALSE lets GTK go on with its own handling of the event.
            return FALSE;
        }));
    signals_.push_back(connect_signal<gboolean(GtkWidget*, GdkEvent*)>(window, "focus-in-event", [this](GtkWidget*, GdkEvent*) -> gboolean {
        report(WindowChange{.focused = true});
        return FALSE;
    }));
    signals_.push_back(connect_signal<gboolean(GtkWidget*, GdkEvent*)>(window, "focus-out-event", [this](GtkWidget*, GdkEvent*) -> gboolean {
        report(WindowChange{.focused = false});
        return FALSE;
    }));
    if (!closable_) {
        // Some window managers offer a close action anyway: refuse its request.
        signals_.push_back(connect_signal<gboolean(GtkWidget*, GdkEvent*)>(
            window, "delete-event", [](GtkWidget*, GdkEvent*) -> gboolean { return TRUE; }));
    }
    signals_.push_back(connect_signal<void(GtkWidget*)>(window, "destroy", [this](GtkWidget*) {
        // Whoever is told may drop this window, so nothing of it is used afterwards.
        const Destroyed notify = on_destroyed_;
        // Copies, because the members they come from are destroyed if the callback drops the
        // window while it runs.
        const std::string label = label_;
        notify(label);
    }));
}

void WebWindow::open(const WindowSpec& spec, const std::string& url) {
    // The contents are shown even when the window starts hidden, so that show() later needs to
    // show just the toplevel.
    gtk_widget_show_all(box_);
    if (spec.visible) gtk_widget_show(toplevel_.get());
    view_->load_first(url);
}

void WebWindow::report(const WindowChange& change) {
    // Once the application's host is gone, changes are dropped silently.
    if (auto host = host_.lock()) host->on_window_changed(label_, change);
}

// Ignores closable_, as destroying the widget sends no delete-event. The destroy handler runs
// within this call and may free the window, so a caller must not use it afterwards.
void WebWindow::close() { gtk_widget_destroy(toplevel_.get()); }

void WebWindow::user_close() {
    if (closable_) close();
}

void WebWindow::show() {
    gtk_widget_show(toplevel_.get());
    // No handler watches visibility, so it is reported here, even if the window was already shown.
    // Minimizing needs no such line, as window-state-event reports it.
    report(WindowChange{.visible = true});
}

void WebWindow::hide() {
    gtk_widget_hide(toplevel_.get());
    report(WindowChange{.visible = false});
}

void WebWindow::present() { gtk_window_present(gtk_window()); }

void WebWindow::deiconify() { gtk_window_deiconify(gtk_window()); }

void WebWindow::iconify() { gtk_window_iconify(gtk_window()); }

void WebWindow::set_title(const std::string& title) { gtk_window_set_title(gtk_window(), title.c_str()); }

void WebWindow::resize(double width, double height) {
    // Fractions are cut off, not rounded: 640.7 becomes 640.
    gtk_window_resize(gtk_window(), static_cast<int>(width), static_cast<int>(height));
}

// Hands the move to the window manager as if the left button (1) had been pressed at the pointer's
// present position. That position is in root coordinates, as GTK expects. There is no event to
// take a time from, hence GDK_CURRENT_TIME. Without a seat or pointer nothing happens.
void WebWindow::begin_move_drag() {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(toplevel_.get()));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gtk_window(), 1, x, y, GDK_CURRENT_TIME);
}

void WebWindow::toggle_maximize() {
    if (gtk_window_is_maximized(gtk_window()))
        gtk_window_unmaximize(gtk_window());
    else
        gtk_window_maximize(gtk_window());
}

void WebWindow::toggle_fullscreen() {
    GdkWindow* gdk_window = gtk_widget_get_window(toplevel_.get());
    // A toplevel not yet realized has no GdkWindow; it counts as not fullscreen, and GTK keeps the
    // request until the window appears.
    if (gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(gtk_window());
    else
        gtk_window_fullscreen(gtk_window());
}

void WebWindow::set_menu(const Menu& menu) {
    // The old handlers go before the widgets they are connected to; build_menu_bar() then fills
    // the same vector again.
    menu_signals_.clear();
    if (menubar_) gtk_widget_destroy(menubar_);
    menubar_ = build_menu_bar(menu, [this](const MenuChoice& choice) { chosen(choice); }, menu_signals_);
    gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
    // Packing appends, so a bar rebuilt later would land below the view; moving it to place 0
    // keeps it on top.
    gtk_box_reorder_child(GTK_BOX(box_), menubar_, 0);
    gtk_widget_show_all(menubar_);
}

// The locked pointer keeps the host alive for the whole action. An item's id goes to the host with
// this window's label, while a predefined action is performed on this window.
void WebWindow::chosen(const MenuChoice& choice) {
    auto host = host_.lock();
    if (!host) return;
    if (const auto* id = std::get_if<std::string>(&choice)) {
        host->on_menu(*id, label_);
        return;
    }
    perform_predefined(std::get<PredefinedAction>(choice), *this, *host);
}

}  // namespace qm::framework::gtk
