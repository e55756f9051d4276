#pragma once
// One application window: a GTK toplevel with the application menu bar above
// its web view. Reports the window's own changes (minimized, focus, gone) to
// the application and carries out the window operations. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/engine.h"
#include "framework/gtk/glib_owners.h"
#include "framework/gtk/menu_bar.h"
#include "framework/gtk/web_view.h"

namespace qm::framework::gtk {

class WebWindow {
public:
    // Told once, with the label, when GTK destroys the window (the user closed
    // it or close() was called); the window object may be dropped from there.
    using Destroyed = std::function<void(const std::string& label)>;

    // Uses `spare` (a ready spare view) instead of making a new view when
    // given; else makes one, related to `related` when that is given.
    static std::expected<std::unique_ptr<WebWindow>, std::string> make(WebKitWebContext* context, const WindowSpec& spec,
                                                                       const Menu& menu, std::weak_ptr<EngineHost> host,
                                                                       std::weak_ptr<MainLoop> loop,
                                                                       Destroyed on_destroyed,
                                                                       std::shared_ptr<WebView> spare = nullptr,
                                                                       WebKitWebView* related = nullptr);
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;
    ~WebWindow();

    const std::string& label() const { return label_; }
    WebView& view() { return *view_; }
    GtkWindow* gtk_window() const { return toplevel_.window(); }

    // Shows the window (unless its WindowSpec keeps it hidden) and loads its first page.
    void open(const WindowSpec& spec, const std::string& url);
    void close();
    // Its web process ended: a new view (related to `related` when given)
    // takes the old one's place and loads the page again, or with
    // `page_later` starts its process and holds the page (WebView::rebuild).
    std::expected<void, std::string> recover(WebKitWebContext* context, WebKitWebView* related, bool page_later);
    // Its web process ended once too often: `text` in place of the page, and
    // nothing of the page loads again until revive(). Below the text, a
    // button labelled `button` calls `reload` (in the button's own signal:
    // whatever revives the window should not run there, as it takes the
    // button away).
    void give_up(std::string_view text, std::string_view button, std::function<void()> reload);
    bool gave_up() const { return notice_ != nullptr; }
    // After give_up(): a new view in a new web process (related to `related`
    // when given) replaces the notice and loads `url`, or without one the
    // page the window showed (WebView::revive).
    std::expected<void, std::string> revive(WebKitWebContext* context, WebKitWebView* related,
                                            const std::optional<std::string>& url);
    // The user's close (the menu's Close Window): a window made not closable stays.
    void user_close();
    void show();
    void hide();
    void present();
    void deiconify();
    void iconify();
    void set_title(const std::string& title);
    void resize(double width, double height);
    void begin_move_drag();
    void toggle_maximize();
    void toggle_fullscreen();
    // Rebuilds the menu bar from the application menu.
    void set_menu(const Menu& menu);

private:
    WebWindow(std::string label, std::weak_ptr<EngineHost> host, Destroyed on_destroyed);
    void connect_signals();
    void pack_view();
    void report(const WindowChange& change);
    void chosen(const MenuChoice& choice);

    const std::string label_;
    const std::weak_ptr<EngineHost> host_;
    const Destroyed on_destroyed_;
    bool closable_ = true;
    std::optional<double> min_width_, min_height_;

    ToplevelPtr toplevel_;
    GtkWidget* box_ = nullptr;      // belongs to the toplevel
    GtkWidget* menubar_ = nullptr;  // belongs to the box
    GtkWidget* notice_ = nullptr;   // belongs to the box; shown in place of a view that gave up, with its button
    std::shared_ptr<WebView> view_;
    // Last, so that they go first: no handler runs on a half-gone window.
    std::vector<SignalConnection> menu_signals_;
    std::vector<SignalConnection> signals_;
};

}  // namespace qm::framework::gtk
