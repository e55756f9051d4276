#pragma once
// The engine behind the headless Driver: windows kept as records, a
// main-thread queue that the caller pumps, scripted dialog answers, and the
// opener, emitted events and evaluated scripts recorded. Records live under
// one lock; the host is never called with it held.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/engine.h"
#include "framework/headless/driver.h"
#include "framework/headless/quit_signals.h"
#include "platform/unique_fd.h"

namespace qm::framework::headless {

class HeadlessEngine final : public Engine {
public:
    HeadlessEngine();

    // ---- Engine ----
    void attach(std::weak_ptr<EngineHost> host) override;
    void run(std::function<void()> on_ready) override;
    void quit() override;
    bool post(std::move_only_function<void()> fn) override;
    bool is_main_thread() const override;
    bool serves_http_app_alias() const override { return true; }
    std::expected<void, std::string> create_window(const WindowSpec& spec, const std::string& url) override;
    void close_window(const std::string& label) override;
    void window_hint_started() override;
    void window_hint_ended() override;
    void show_window(const std::string& label) override;
    void hide_window(const std::string& label) override;
    void focus_window(const std::string& label) override;
    void unminimize_window(const std::string& label) override;
    void set_window_title(const std::string& label, const std::string& title) override;
    void set_window_size(const std::string& label, double width, double height) override;
    void start_dragging(const std::string& label) override;
    void toggle_maximize(const std::string& label) override;
    void navigate(const std::string& label, const std::string& url) override;
    void eval(const std::string& label, const std::string& script) override;
    void deliver_event(const std::string& label, const std::string& event, const std::string& payload) override;
    void observe_emit(const std::optional<std::string>& target, const std::string& event,
                      const std::string& payload) override;
    void menu_changed() override {}
    void show_dialog(const DialogRequest& request, std::function<void(DialogAnswer)> done) override;
    std::expected<void, std::string> open_with_system(const std::string& target) override;
    std::expected<void, std::string> reveal_in_folder(const std::filesystem::path& item) override;
    void restart_process() override;

    // ---- for the driver ----
    // What the engine has kept and seen, read under its lock.
    struct Records {
        std::vector<WindowRecord> windows;
        std::vector<ClosedWindowScripts> closed_window_scripts;  // until the driver takes them
        std::vector<EmittedEvent> events;
        std::vector<OpenerCall> opener_calls;
        std::vector<DialogRequest> dialogs_shown;
        std::size_t dialogs_dismissed = 0;  // by dismiss_open_dialogs
        WindowHints window_hints;
    };
    template <class F>
    auto read(F f) const {
        std::lock_guard lock(m_);
        return f(std::as_const(records_));
    }

    std::shared_ptr<EngineHost> host() const { return host_.lock(); }
    // The calling thread becomes the main thread.
    void become_main_thread();
    bool quit_requested() const;
    // Runs what is queued (and what that queues in turn); returns how many
    // ran. A quit signal that came (watch_quit_signals) runs Quit first.
    std::size_t run_queued();
    // Waits up to `until` for work to be posted or a quit signal; true when
    // there is either. After the quit there is never any: it waits out the time.
    bool wait_for_work(std::chrono::steady_clock::time_point until);
    // From now on SIGTERM, SIGHUP and SIGINT each run the application's Quit
    // at the next run_queued(), as the loop of run() does; the watch lasts
    // as long as the engine.
    void watch_quit_signals();
    // Readable while a quit signal waits for the next run_queued(); -1 when
    // none is watched.
    int quit_signal_fd() const;
    // A navigation of the top frame through the host's guard; true when it happened.
    bool navigate_top(const std::string& label, const std::string& url);
    // The user closes the window; a window made not closable stays.
    void user_close(const std::string& label);
    void user_minimize(const std::string& label);
    // Answers the oldest open dialog, or keeps the answer for the next one shown.
    void answer(DialogAnswer answer);
    std::size_t open_dialog_count() const;
    // Answers every open dialog as dismissed (nothing confirmed, no path) and
    // counts them in the records; returns how many there were.
    std::size_t dismiss_open_dialogs();
    bool has(const std::string& label) const;
    std::vector<ClosedWindowScripts> take_closed_window_scripts();
    void set_opener_failure(std::optional<std::string> error);

private:
    std::vector<WindowRecord>::iterator find(const std::string& label);
    void change(const std::string& label, const std::function<void(WindowRecord&)>& edit, const WindowChange& report);
    std::expected<void, std::string> record_opener(OpenerCall::Kind kind, std::string target);
    // Wakes a wait: work was posted, or the loop was told to quit.
    void wake();
    // Waits until there is work, a quit or a quit signal; false when `until` came first.
    bool wait_until(std::optional<std::chrono::steady_clock::time_point> until);
    bool quit_signal_pending() const;
    // On the main thread: a quit signal that came runs Quit.
    void answer_quit_signal();

    mutable std::mutex m_;
    platform::UniqueFd wake_;  // an eventfd, written by wake()
    std::unique_ptr<QuitSignalWatch> quit_signals_;  // set and read on the main thread
    std::deque<std::move_only_function<void()>> queue_;
    bool quit_ = false;
    bool restart_ = false;
    std::atomic<std::thread::id> main_id_;
    std::weak_ptr<EngineHost> host_;
    Records records_;
    std::optional<std::string> opener_failure_;
    std::vector<std::function<void(DialogAnswer)>> open_dialogs_;
    std::deque<DialogAnswer> scripted_answers_;
};

}  // namespace qm::framework::headless
