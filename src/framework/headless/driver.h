#pragma once
// The headless backend: the framework's API without a display. Windows are
// records, the main-thread queue is pumped by the caller (the thread that
// made the Driver is the main thread), dialogs take scripted answers, and the
// opener, emitted events and evaluated scripts are recorded. A test (or the
// headless-drive tool) acts as the pages and the user through the Driver.
//
//   qm::framework::headless::Driver driver;
//   auto app = builder.build(config, driver.engine()).value();
//   driver.start(app);                                   // setup hook + ready
//   auto reply = driver.call({"prefs"}, "app_info");     // a page's call, answered
//   driver.answer_dialog({.confirmed = true});           // the user clicks OK
//   driver.pump_until([&] { return done; });             // run posted work
//
// Members are called on the main thread unless noted.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/engine.h"

namespace qm::framework::headless {

// The scripts a window that has since closed was given, in order.
struct ClosedWindowScripts {
    std::string label;
    std::vector<std::string> evaluated;
};

// A window as the headless engine keeps it.
struct WindowRecord {
    std::string label = {};
    std::string url = {};
    std::string title = {};
    double width = 0, height = 0;
    std::optional<double> min_width = {}, min_height = {};
    bool centered = false;
    bool visible = true;
    bool closable = true;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    std::vector<std::string> init_scripts = {};
    std::vector<std::string> evaluated = {};  // scripts run with Window::eval, in order
    // Events handed to this window's listeners: {event, payload JSON}.
    std::vector<std::pair<std::string, std::string>> delivered = {};
    int drag_requests = 0;
};

// One App::emit / App::emit_to, whoever listened.
struct EmittedEvent {
    std::string event = {};
    std::optional<std::string> target = {};  // none: every window
    std::string payload = {};                // JSON text
    friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
};

struct OpenerCall {
    enum class Kind { open, reveal };
    Kind kind = {};
    std::string target = {};  // the URL or path
    friend bool operator==(const OpenerCall&, const OpenerCall&) = default;
};

// How many window hints (App::expect_window) the engine was given and saw end.
struct WindowHints {
    int started = 0;
    int ended = 0;
    friend bool operator==(const WindowHints&, const WindowHints&) = default;
};

// A page call's answer: ok and the JSON text (the reply, or the error value).
struct Reply {
    bool ok = false;
    std::string json = {};
    friend bool operator==(const Reply&, const Reply&) = default;
};

// A call made through the driver; answered from any thread. An answer from
// another thread is posted to the main thread, behind what that thread posted
// before it, so it counts once the queue has been pumped that far.
class PendingCall {
public:
    bool answered() const;
    std::optional<Reply> reply() const;

private:
    friend class Driver;
    struct State;
    std::shared_ptr<State> state_;
};

// Who calls: the window label and the page URL the engine would report.
struct CallerSpec {
    std::string label = {};
    std::optional<std::string> url = {};  // none: the window's current URL (unreadable when there is no window)
    bool url_unreadable = false;     // the engine cannot read the page's URL
    bool sole_webview = true;
};

class HeadlessEngine;

class Driver {
public:
    Driver();
    // Ends what the application left running (open dialogs are answered as
    // cancelled) and releases it.
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // To pass to Builder::build.
    std::shared_ptr<Engine> engine() const;

    // ---- lifecycle ----
    // What App::run does up to the ready event, without blocking: the setup
    // hook, then the ready event. Then pump the queue yourself.
    void start(const App& app, RunEventHandler on_run_event = {});
    bool exited() const;
    std::optional<int> exit_code() const;
    bool restart_requested() const;
    // From now on SIGTERM, SIGHUP and SIGINT each run the application's Quit
    // at the next pump, as they do in the loop of App::run. For a process
    // that stands for the program (headless-drive), not for a test.
    void watch_quit_signals();
    // Readable while such a signal waits for the next pump, for a caller
    // that waits on something else between pumps; -1 before the watch.
    int quit_signal_fd() const;

    // ---- main-thread queue ----
    // Runs what is queued (and what that queues in turn); returns how many ran.
    std::size_t pump();
    // Keeps pumping, waiting for posted work, until `timeout` has passed.
    void pump_for(std::chrono::milliseconds timeout);
    // Pumps until the predicate holds (checked after each piece of work) or the
    // timeout passes; returns the predicate's last value. A wait that runs out
    // dismisses every dialog still open (see dialogs_dismissed), so that work
    // blocked on a dialog nobody answers ends and the caller fails in its bound
    // instead of hanging.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // ---- acting as a page ----
    PendingCall invoke(const CallerSpec& caller, std::string command, Payload payload = std::string("{}"));
    // Pumps until the call is answered, the timeout passes or the
    // application has exited (nothing answers a page after its exit: the
    // call ends unanswered); its reply, none when it was not answered.
    std::optional<Reply> await(const PendingCall& call, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // invoke, then await it; none when it was not answered in time or before the exit.
    std::optional<Reply> call(const CallerSpec& caller, std::string command, Payload payload = std::string("{}"),
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // A navigation of the top frame: runs the window's guard; when allowed, the
    // window shows the URL and a new document starts (page listeners reset).
    bool navigate(const std::string& label, const std::string& url);
    // Page-load hook events for the window's current URL.
    void start_load(const std::string& label);
    void finish_load(const std::string& label);
    // The page asks for a new window (never opened).
    void request_new_window(const std::string& label, const std::string& url);
    bool request_download(const std::string& label, const std::string& url, const std::filesystem::path& destination);
    void finish_download(const std::string& label, const std::string& url, const std::filesystem::path& destination,
                         bool success);

    // ---- acting as the user ----
    // An item id reaches the menu listener; a predefined item's id is its
    // action's name ("quit", "close_window", "minimize", ...) and acts on `window`.
    void click_menu(const std::string& id, std::optional<std::string> window = std::nullopt);
    // The user closes the window; a window made not closable stays.
    void close_window(const std::string& label);
    void minimize_window(const std::string& label);
    // Answers the oldest open dialog, or (when none is open) the next one shown.
    void answer_dialog(DialogAnswer answer);
    std::size_t open_dialog_count() const;
    // For a session whose waits may run out on purpose while a dialog stays
    // open for a later answer: pump_until then leaves dialogs open.
    void keep_dialogs_open_after_waits() { dismiss_after_waits_ = false; }

    // ---- records (any thread) ----
    std::optional<WindowRecord> window(const std::string& label) const;
    std::vector<std::string> window_labels() const;
    // The scripts of the windows closed since the last call, in the order
    // they closed (only those given any): a reader that looks at open
    // windows from time to time misses none of them.
    std::vector<ClosedWindowScripts> take_closed_window_scripts();
    std::vector<EmittedEvent> events() const;
    std::vector<OpenerCall> opener_calls() const;
    WindowHints window_hints() const;
    std::vector<DialogRequest> dialogs_shown() const;
    // Dialogs a wait that ran out dismissed, unanswered by the caller.
    std::size_t dialogs_dismissed() const;
    // Makes the opener fail with this text (none: succeed again).
    void set_opener_failure(std::optional<std::string> error);

    // ---- app origin ----
    AppResponse fetch_app(const std::string& url, const std::string& window_origin = std::string(kAppOrigin)) const;

private:
    std::shared_ptr<HeadlessEngine> engine_;
    bool dismiss_after_waits_ = true;
};

}  // namespace qm::framework::headless
