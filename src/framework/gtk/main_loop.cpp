/*
 * Runs the GTK main loop and feeds it functions posted from other threads or its own. They wait in
 * one locked queue, which a single idle source empties in order. When the loop ends, the queue
 * closes and what remains is destroyed uncalled.
 */
#include "framework/gtk/main_loop.h"

#include "framework/gtk/glib_owners.h"

namespace qm::framework::gtk {

MainLoop::MainLoop() : main_id_(std::this_thread::get_id()) {}

void MainLoop::run(std::move_only_function<void()> on_ready) {
    main_id_ = std::this_thread::get_id();
    if (!quit_requested_) {
        // Queued, not called here, so that it runs inside gtk_main, where quit() can stop the
        // loop.
        post(std::move(on_ready));
        running_ = true;
        gtk_main();
        running_ = false;
    }
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(queue_m_);
        loop_ended_ = true;
        dropped.swap(queue_);
    }
    // Outside the lock, as a destroyed function's captures may themselves call post().
    dropped.clear();
}

void MainLoop::quit() {
    quit_requested_ = true;
    if (running_) gtk_main_quit();
}

bool MainLoop::post(std::move_only_function<void()> fn) {
    bool wake = false;
    {
        std::lock_guard lock(queue_m_);
        if (loop_ended_) return false;
        queue_.push_back(std::move(fn));
        // Three posts before the loop turns add one source: only the first finds no wake pending.
        wake = !wake_pending_;
        wake_pending_ = true;
    }
    if (wake) {
        // The source keeps the loop alive until it has run or was dropped.
        const GLibUserData loop = hand_to_glib(shared_from_this());
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                (*static_cast<std::shared_ptr<MainLoop>*>(data))->drain();
                return G_SOURCE_REMOVE;
            },
            loop.data, loop.destroy);
    }
    return true;
}

bool MainLoop::run_in_order(std::move_only_function<void()> fn) {
    if (is_main_thread()) {
        bool now = false;
        {
            std::lock_guard lock(queue_m_);
            now = queue_.empty() && !loop_ended_;
        }
        if (now) {
            fn();
            return true;
        }
    }
    return post(std::move(fn));
}

void MainLoop::drain() {
    for (;;) {
        std::move_only_function<void()> fn;
        {
            std::lock_guard lock(queue_m_);
            if (queue_.empty()) {
                // Cleared under the lock that saw the queue empty; otherwise a post in between
                // would add no source and stay queued.
                wake_pending_ = false;
                return;
            }
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
    }
}

}  // namespace qm::framework::gtk
