/*
 * Stands in for a windowing engine without opening a window: each window operation edits a record
 * under m_, then reports to the host once the lock is released. Work for the main thread goes
 * through post() into queue_, and run(), or a caller pumping run_queued() and wait_for_work(),
 * drains it. One eventfd wakes the waiting thread, and quit signals reach the same wait through a
 * second descriptor. Dialogs and scripted answers are paired oldest first, whichever side arrives
 * first. A quit is final: quit_ is never cleared, and post() refuses work from then on.
 */
#include "framework/headless/headless_engine.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace qm::framework::headless {

namespace fs = std::filesystem;

// The eventfd must not block, because wait_until() reads it on every turn, even when nothing was
// written. The constructing thread counts as the main one until run() or become_main_thread() says
// otherwise.
HeadlessEngine::HeadlessEngine()
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), main_id_(std::this_thread::get_id()) {
    if (!wake_) throw std::runtime_error("cannot make the headless engine's eventfd");
}

// ---------------------------------------------------------------- loop

void HeadlessEngine::attach(std::weak_ptr<EngineHost> host) { host_ = std::move(host); }

void HeadlessEngine::run(std::function<void()> on_ready) {
    main_id_ = std::this_thread::get_id();
    // Watched before on_ready(), so a signal that comes during start-up waits in its pipe for the
    // first run_queued() instead of ending the process.
    watch_quit_signals();
    on_ready();
    for (;;) {
        run_queued();
        {
            std::lock_guard lock(m_);
            if (quit_) break;
        }
        (void)wait_until(std::nullopt);
    }
    // Once the loop has ended, the signals end the process as they would.
    quit_signals_.reset();
}

void HeadlessEngine::quit() {
    std::vector<std::function<void(DialogAnswer)>> open;
    {
        std::lock_guard lock(m_);
        quit_ = true;
        // Swapped out under the lock and answered after it is released: a callback may call back
        // into the engine, and m_ is not recursive.
        open.swap(open_dialogs_);
        queue_.clear();
    }
    wake();
    for (auto& done : open) done({});
}

bool HeadlessEngine::post(std::move_only_function<void()> fn) {
    {
        std::lock_guard lock(m_);
        // Tested under the same lock as the push, so no work can slip into the queue after quit()
        // has emptied it.
        if (quit_) return false;
        queue_.push_back(std::move(fn));
    }
    wake();
    return true;
}

// The eventfd keeps a count, so a wake sent before the wait begins is not lost. Three posts in a
// row leave a count of 3, which a single read sets back to 0.
void HeadlessEngine::wake() { (void)::eventfd_write(wake_.get(), 1); }

bool HeadlessEngine::wait_until(std::optional<std::chrono::steady_clock::time_point> until) {
    for (;;) {
        // Emptied before the look, so that what is posted after it wakes the poll.
        eventfd_t woken = 0;
        (void)::eventfd_read(wake_.get(), &woken);
        {
            std::lock_guard lock(m_);
            if (quit_ || !queue_.empty()) return true;
        }
        if (quit_signal_pending()) return true;
        int timeout = -1;
        if (until) {
            // Rounded up, so that 0.3 ms left polls for 1 ms; rounding down would give 0 and spin
            // until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // The cap keeps the cast within int. A longer wait is made in slices, as the loop
            // works out the rest each time: 150 s becomes 60, 60 and about 30.
            timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        pollfd watched[2] = {{wake_.get(), POLLIN, 0}, {quit_signal_fd(), POLLIN, 0}};
        // A signal handler interrupts poll() with EINTR even under SA_RESTART; the loop then goes
        // round and finds the signal through quit_signal_pending().
        if (::poll(watched, 2, timeout) < 0 && errno != EINTR) return false;
    }
}

void HeadlessEngine::watch_quit_signals() {
    // Calling this again keeps the existing watch. A second one would save the first one's handler
    // as the action to restore.
    if (!quit_signals_) quit_signals_ = std::make_unique<QuitSignalWatch>();
}

// poll() skips a negative descriptor, so wait_until() can pass the -1 without a special case.
int HeadlessEngine::quit_signal_fd() const { return quit_signals_ ? quit_signals_->fd() : -1; }

// A poll with no timeout only looks: the byte stays in the pipe until answer_quit_signal() takes
// it.
bool HeadlessEngine::quit_signal_pending() const {
    if (!quit_signals_) return false;
    pollfd watched{quit_signals_->fd(), POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
}

void HeadlessEngine::answer_quit_signal() {
    // take() empties the pipe, so several signals that came before this turn lead to one quit
    // request.
    if (!quit_signals_ || !quit_signals_->take()) return;
    // The same exit as Quit; one that has begun already goes on as it is.
    if (auto host = host_.lock()) host->on_quit_requested();
}

bool HeadlessEngine::is_main_thread() const { return std::this_thread::get_id() == main_id_.load(); }

void HeadlessEngine::become_main_thread() { main_id_ = std::this_thread::get_id(); }

bool HeadlessEngine::quit_requested() const {
    std::lock_guard lock(m_);
    return quit_;
}

std::size_t HeadlessEngine::run_queued() {
    answer_quit_signal();
    std::size_t ran = 0;
    for (;;) {
        // Each callable is moved out under the lock and run without it, so it may post, open
        // dialogs or quit. With A and B queued and A posting C, the order is A, B, C and the
        // result 3. A quit from inside one empties the queue, and the loop ends at its next look.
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

bool HeadlessEngine::wait_for_work(std::chrono::steady_clock::time_point until) {
    if (quit_requested()) {
        // Nothing is posted after the quit, and a signal has nothing left to
        // end: the wait is time alone, never a return at once that a caller's
        // loop would turn into a spin.
        std::this_thread::sleep_until(until);
        return false;
    }
    if (!wait_until(until)) return false;
    // A pending signal counts as work although the queue may be empty, since the caller's next
    // run_queued() is what answers it.
    if (quit_signal_pending()) return true;
    std::lock_guard lock(m_);
    // wait_until() also returns true for a quit made meanwhile; the queue is empty by then, so
    // this gives false.
    return !queue_.empty();
}

// ---------------------------------------------------------------- windows

std::expected<void, std::string> HeadlessEngine::create_window(const WindowSpec& spec, const std::string& url) {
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
    // A window made hidden starts without focus, in keeping with hide_window(), which takes both
    // away.
    r.focused = spec.visible;
    r.init_scripts = spec.init_scripts;
    std::lock_guard lock(m_);
    records_.windows.push_back(std::move(r));
    return {};
}

void HeadlessEngine::close_window(const std::string& label) {
    {
        std::lock_guard lock(m_);
        auto it = find(label);
        if (it == records_.windows.end()) return;
        // The scripts outlive the window's record, so that they can still be read after the close.
        // A window that evaluated none leaves no entry.
        if (!it->evaluated.empty())
            records_.closed_window_scripts.push_back({it->label, std::move(it->evaluated)});
        records_.windows.erase(it);
    }
    if (auto host = host_.lock()) host->on_window_destroyed(label);
}

std::vector<ClosedWindowScripts> HeadlessEngine::take_closed_window_scripts() {
    std::lock_guard lock(m_);
    return std::exchange(records_.closed_window_scripts, {});
}

// Nothing is prepared here: windows are records, made at once.
void HeadlessEngine::window_hint_started() {
    std::lock_guard lock(m_);
    ++records_.window_hints.started;
}

void HeadlessEngine::window_hint_ended() {
    std::lock_guard lock(m_);
    ++records_.window_hints.ended;
}

void HeadlessEngine::show_window(const std::string& label) {
    change(label, [](WindowRecord& w) { w.visible = true; }, WindowChange{.visible = true});
}

void HeadlessEngine::hide_window(const std::string& label) {
    change(
        label,
        [](WindowRecord& w) {
            w.visible = false;
            w.focused = false;
        },
        WindowChange{.visible = false, .focused = false});
}

void HeadlessEngine::focus_window(const std::string& label) {
    {
        std::lock_guard lock(m_);
        // Not done through change(), which edits one record: giving focus to one window has to
        // take it from the others.
        for (auto& w : records_.windows) w.focused = w.label == label;
    }
    if (auto host = host_.lock()) host->on_window_changed(label, WindowChange{.focused = true});
}

void HeadlessEngine::unminimize_window(const std::string& label) {
    change(label, [](WindowRecord& w) { w.minimized = false; }, WindowChange{.minimized = false});
}

void HeadlessEngine::set_window_title(const std::string& label, const std::string& title) {
    change(label, [&](WindowRecord& w) { w.title = title; }, WindowChange{.title = title});
}

void HeadlessEngine::set_window_size(const std::string& label, double width, double height) {
    change(
        label,
        [&](WindowRecord& w) {
            w.width = width;
            w.height = height;
        },
        WindowChange{.inner_size = std::pair{width, height}});
}

void HeadlessEngine::start_dragging(const std::string& label) {
    // Nothing moves; the request is counted and the host gets a report with no field set, as
    // eval() and deliver_event() also send.
    change(label, [](WindowRecord& w) { ++w.drag_requests; }, {});
}

void HeadlessEngine::toggle_maximize(const std::string& label) {
    change(label, [](WindowRecord& w) { w.maximized = !w.maximized; }, {});
}

void HeadlessEngine::navigate(const std::string& label, const std::string& url) { navigate_top(label, url); }

void HeadlessEngine::eval(const std::string& label, const std::string& script) {
    change(label, [&](WindowRecord& w) { w.evaluated.push_back(script); }, {});
}

void HeadlessEngine::deliver_event(const std::string& label, const std::string& event, const std::string& payload) {
    change(label, [&](WindowRecord& w) { w.delivered.emplace_back(event, payload); }, {});
}

void HeadlessEngine::observe_emit(const std::optional<std::string>& target, const std::string& event,
                                  const std::string& payload) {
    std::lock_guard lock(m_);
    records_.events.push_back({event, target, payload});
}

bool HeadlessEngine::navigate_top(const std::string& label, const std::string& url) {
    // The host is held for the whole navigation, so the guard and the later notices reach the same
    // object. The guard is asked before the record changes, so a refused navigation leaves the old
    // URL; the document start is told after the new one is in place.
    auto host = host_.lock();
    if (!host || !has(label)) return false;
    if (!host->on_navigation(label, url)) return false;
    change(label, [&](WindowRecord& w) { w.url = url; }, WindowChange{.url = url});
    host->on_document_started(label);
    return true;
}

void HeadlessEngine::user_close(const std::string& label) {
    {
        std::lock_guard lock(m_);
        auto it = find(label);
        // The closable flag binds the user only: close_window(), which the application calls, does
        // not look at it. The lock ends with this block because close_window() takes it again.
        if (it == records_.windows.end() || !it->closable) return;
    }
    close_window(label);
}

void HeadlessEngine::user_minimize(const std::string& label) {
    change(
        label,
        [](WindowRecord& w) {
            w.minimized = true;
            w.focused = false;
        },
        WindowChange{.minimized = true, .focused = false});
}

bool HeadlessEngine::has(const std::string& label) const {
    std::lock_guard lock(m_);
    return std::any_of(records_.windows.begin(), records_.windows.end(), [&](const auto& w) { return w.label == label; });
}

// The caller must hold m_ and use the iterator before letting go, since adding or erasing a window
// invalidates it.
std::vector<WindowRecord>::iterator HeadlessEngine::find(const std::string& label) {
    return std::find_if(records_.windows.begin(), records_.windows.end(), [&](const auto& w) { return w.label == label; });
}

void HeadlessEngine::change(const std::string& label, const std::function<void(WindowRecord&)>& edit,
                            const WindowChange& report) {
    {
        std::lock_guard lock(m_);
        auto it = find(label);
        if (it == records_.windows.end()) return;
        // The edit runs under the lock and so must not call engine methods that take it. An
        // unknown label returns above, with neither edit nor report.
        edit(*it);
    }
    if (auto host = host_.lock()) host->on_window_changed(label, report);
}

// ---------------------------------------------------------------- dialogs

void HeadlessEngine::show_dialog(const DialogRequest& request, std::function<void(DialogAnswer)> done) {
    std::optional<DialogAnswer> scripted;
    {
        std::lock_guard lock(m_);
        records_.dialogs_shown.push_back(request);
        if (!scripted_answers_.empty()) {
            scripted = scripted_answers_.front();
            scripted_answers_.pop_front();
        } else {
            // The callback is moved only in this branch; with a scripted answer it is still whole
            // for the call below the lock.
            open_dialogs_.push_back(std::move(done));
        }
    }
    if (scripted) done(*scripted);
}

void HeadlessEngine::answer(DialogAnswer answer) {
    std::function<void(DialogAnswer)> done;
    {
        std::lock_guard lock(m_);
        if (open_dialogs_.empty()) {
            // With no dialog open the answer is stored: answers X and Y given in advance go to the
            // next two dialogs in that order.
            scripted_answers_.push_back(std::move(answer));
            return;
        }
        done = std::move(open_dialogs_.front());
        open_dialogs_.erase(open_dialogs_.begin());
    }
    done(std::move(answer));
}

std::size_t HeadlessEngine::open_dialog_count() const {
    std::lock_guard lock(m_);
    return open_dialogs_.size();
}

std::size_t HeadlessEngine::dismiss_open_dialogs() {
    std::vector<std::function<void(DialogAnswer)>> open;
    {
        std::lock_guard lock(m_);
        // A dialog that one of these callbacks opens lands in the emptied member list, so it stays
        // open and is not counted here.
        open.swap(open_dialogs_);
        records_.dialogs_dismissed += open.size();
    }
    for (auto& done : open) done({});
    return open.size();
}

// ---------------------------------------------------------------- records

std::expected<void, std::string> HeadlessEngine::open_with_system(const std::string& target) {
    return record_opener(OpenerCall::Kind::open, target);
}

std::expected<void, std::string> HeadlessEngine::reveal_in_folder(const fs::path& item) {
    return record_opener(OpenerCall::Kind::reveal, item.string());
}

std::expected<void, std::string> HeadlessEngine::record_opener(OpenerCall::Kind kind, std::string target) {
    std::lock_guard lock(m_);
    // Recorded before the failure is looked at, so failed calls appear in the records too. The
    // failure applies to every call until set_opener_failure() is given none.
    records_.opener_calls.push_back({kind, std::move(target)});
    if (opener_failure_) return std::unexpected(*opener_failure_);
    return {};
}

void HeadlessEngine::set_opener_failure(std::optional<std::string> error) {
    std::lock_guard lock(m_);
    opener_failure_ = std::move(error);
}

void HeadlessEngine::restart_process() {
    std::lock_guard lock(m_);
    restart_ = true;
}

}  // namespace qm::framework::headless
