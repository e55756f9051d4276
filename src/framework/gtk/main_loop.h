#pragma once
// The GTK main loop and the queue of work posted to it from any thread. Work
// runs in posting order from one idle source; once the loop has ended,
// posting fails and what was still queued is dropped unrun (which lets its
// waiters go).

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qm::framework::gtk {

class MainLoop : public std::enable_shared_from_this<MainLoop> {
public:
    MainLoop();

    // Runs the loop on the calling thread, which becomes the main thread,
    // until quit(); `on_ready` runs first thing in it. Returns at once when
    // quit() came first.
    void run(std::move_only_function<void()> on_ready);
    void quit();
    bool quit_requested() const { return quit_requested_; }

    // Any thread. False (and fn dropped) once the loop has ended.
    bool post(std::move_only_function<void()> fn);
    bool is_main_thread() const { return std::this_thread::get_id() == main_id_; }
    // Runs fn at once when called on the main thread while nothing posted
    // waits to run, so it cannot overtake earlier work; else posts it.
    bool run_in_order(std::move_only_function<void()> fn);

private:
    void drain();

    std::thread::id main_id_;
    bool running_ = false;
    bool quit_requested_ = false;

    std::mutex queue_m_;
    std::deque<std::move_only_function<void()>> queue_;
    bool wake_pending_ = false;
    bool loop_ended_ = false;
};

}  // namespace qm::framework::gtk
