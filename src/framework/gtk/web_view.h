#pragma once
// One window's web view: the WebKit view with its user content (the page
// bridge and the window's init scripts) and what its signals report to the
// application: page calls through the bridge, navigations through the
// window's guard, new-window requests, page loads, URL and size changes.
// Lives on the main thread; answers to page calls may come from any thread
// and reach the page only while the document that asked is still shown.
// A view may be made related to another one: it then runs in that view's web
// process, with user content (bridge, token, scripts) of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/engine.h"
#include "framework/gtk/glib_owners.h"
#include "framework/gtk/main_loop.h"

namespace qm::framework::gtk {

class WebView : public std::enable_shared_from_this<WebView> {
public:
    // Made with make(); loads nothing yet. With `related`, the view shares
    // that view's web process.
    static std::expected<std::shared_ptr<WebView>, std::string> make(WebKitWebContext* context, WebKitWebView* related,
                                                                      std::string label,
                                                                      const std::vector<std::string>& init_scripts,
                                                                      std::weak_ptr<EngineHost> host,
                                                                      std::weak_ptr<MainLoop> loop);
    // A view for a window that does not exist yet, made like a window's and
    // started on a blank page so that its web process is up when the window
    // comes. Until adopt() it belongs to no window: it reports nothing, answers
    // no page call and goes nowhere but the blank page.
    // `loaded` is told once the blank page has loaded.
    static std::expected<std::shared_ptr<WebView>, std::string> make_spare(WebKitWebContext* context,
                                                                            std::weak_ptr<EngineHost> host,
                                                                            std::weak_ptr<MainLoop> loop,
                                                                            std::function<void()> loaded);
    // Makes a spare the view of window `label`: the window's bridge (with a
    // new token) and init scripts replace the spare's. When its blank page is
    // still loading, the window's loads wait for that load to end, and
    // nothing heard of it reaches the window.
    std::expected<void, std::string> adopt(std::string label, const std::vector<std::string>& init_scripts);
    // Told on the main thread when the view's web process has ended (crashed
    // or killed); the view shows nothing until rebuild().
    void on_process_ended(std::function<void()> told) { on_process_ended_ = std::move(told); }
    bool process_ended() const { return process_ended_; }
    // Until revive(): loads and scripts are dropped, so that no web process
    // is started for this view.
    void stop() { stopped_ = true; }
    // After its web process ended: a new WebKit view (related to `related`
    // when given) with new user content under a new token, loading the page
    // the old one showed. widget() changes; the window packs the new one.
    // With `page_later`, the new view starts its web process at once on a
    // blank page, and the page follows on show_held_page().
    std::expected<void, std::string> rebuild(WebKitWebContext* context, WebKitWebView* related,
                                             bool page_later);
    // After stop(): a new WebKit view as rebuild() makes it, which loads `url`
    // through the guard, or without one the page the old view showed.
    std::expected<void, std::string> revive(WebKitWebContext* context, WebKitWebView* related,
                                            const std::optional<std::string>& url);
    // Counts rebuilds: a page held by one rebuild is shown only while no
    // later one has come.
    std::uint64_t builds() const { return builds_; }
    // Loads the page a rebuild held, if rebuild `build` is still the last and
    // its process still runs.
    void show_held_page(std::uint64_t build);
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
    WebKitWebView* view() const { return view_.get(); }

    // Loads the window's first page; that one navigation skips the guard.
    void load_first(const std::string& url);
    void load(const std::string& url);
    // Runs a script in the top frame; its result is not reported.
    void evaluate(const std::string& script);
    void run_editing_command(const char* command);

private:
    WebView(std::weak_ptr<EngineHost> host, std::weak_ptr<MainLoop> loop);

    // A new WebKit view and user content in place of the old ones, loading nothing yet.
    std::expected<void, std::string> renew(WebKitWebContext* context, WebKitWebView* related);
    // The page to load again in a new process: a held one, else the one shown last.
    std::string page_to_load_again() const;
    // The parts every view has: user content with the bridge's handler, the view, its signals.
    std::expected<void, std::string> build(WebKitWebContext* context, WebKitWebView* related);
    // The bridge for `label` under a new token, then the window's own scripts.
    std::expected<void, std::string> install_scripts(const std::string& label, const std::vector<std::string>& init_scripts);
    void connect_signals();
    void on_script_message(WebKitJavascriptResult* result);
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_load_changed(WebKitLoadEvent event);
    // The adopted spare's blank load is over: the window's own load goes.
    void blank_done();
    std::optional<std::string> uri() const;
    void report(const WindowChange& change);
    // Settles page call `id` with the answer, if document `generation` is still shown.
    void settle(std::uint64_t generation, const std::string& id, bool ok, const std::string& json);

    std::string label_;
    std::vector<std::string> init_scripts_;
    const std::weak_ptr<EngineHost> host_;
    const std::weak_ptr<MainLoop> loop_;
    std::string token_;                // known only to this window's bridge script
    std::uint64_t generation_ = 0;     // counts committed documents
    std::string first_uri_;
    std::string last_uri_;  // the page shown, for loading it again after its process ended
    bool first_pending_ = true;
    bool spare_ = false;               // no window's yet
    bool blank_loaded_ = false;        // the spare's blank page has loaded
    // Adopted before the blank page had loaded: the window's loads wait.
    bool blank_pending_ = false;
    std::optional<std::string> waiting_load_;
    std::function<void()> on_blank_loaded_;
    bool process_ended_ = false;
    bool stopped_ = false;
    std::uint64_t builds_ = 0;
    // A rebuilt view's own blank page, which its guard lets through once.
    bool own_blank_ = false;
    std::optional<std::string> held_page_;
    std::function<void()> on_process_ended_;

    GObjectPtr<WebKitUserContentManager> content_;
    GObjectPtr<WebKitWebView> view_;
    // Last, so that they go first: no handler runs on a half-gone view.
    std::vector<SignalConnection> signals_;
};

}  // namespace qm::framework::gtk
