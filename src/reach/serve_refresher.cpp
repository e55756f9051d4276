/*
 * Republishes a site on a single worker thread, which start() creates on first use and shutdown()
 * joins. One mutex guards the waiting port, the running and stop flags and the count of quiet
 * holders, and one condition variable announces their changes. Stopping is cooperative: quiet()
 * and a newer port only set a flag, which the running refresh reads through should_stop().
 */
#include "reach/serve_refresher.h"

#include <utility>

#include "reach/serve_publish.h"

namespace qm::reach {

bool needs_serve_refresh(const records::LocalState& state, std::uint16_t port) {
    return state.public_url.has_value() && state.reach_port != port;
}

ServeRefresher::ServeRefresher(std::shared_ptr<ReachHost> host, TailscaleAccess access)
    : host_(std::move(host)), access_(std::move(access)) {}

ServeRefresher::~ServeRefresher() { shutdown(); }

void ServeRefresher::start(std::uint16_t port) {
    if (host_->exiting()) return;
    std::lock_guard lock(mutex_);
    if (shut_) return;
    pending_ = port;
    // The newer port is the one that counts.
    if (running_) stop_running_ = true;
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    changed_.notify_all();
}

ServeRefresher::Quiet ServeRefresher::quiet() {
    std::unique_lock lock(mutex_);
    ++quiet_holders_;
    pending_.reset();
    if (running_) stop_running_ = true;
    // The count raised above keeps the worker from taking a port, so once running_ is false it
    // stays false until the last holder goes. A start() meanwhile leaves its port waiting.
    changed_.wait(lock, [&] { return !running_; });
    return Quiet(*this);
}

ServeRefresher::Quiet::~Quiet() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    --owner_->quiet_holders_;
    owner_->changed_.notify_all();
}

void ServeRefresher::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shut_ = true;
        pending_.reset();
        stop_running_ = true;
        changed_.notify_all();
    }
    // Joined without the mutex, which the worker needs in order to finish. A call on the worker
    // itself skips the join, since a thread cannot join itself.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void ServeRefresher::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return shut_ || (!running_ && (!pending_ || quiet_holders_ > 0)); });
}

bool ServeRefresher::should_stop() {
    {
        std::lock_guard lock(mutex_);
        if (stop_running_ || shut_) return true;
    }
    return host_->exiting();
}

void ServeRefresher::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return shut_ || (pending_ && quiet_holders_ == 0); });
        if (shut_) return;
        // Taking the port and setting running_ under one lock leaves no moment in which
        // wait_idle() could see neither.
        const std::uint16_t port = *std::exchange(pending_, std::nullopt);
        running_ = true;
        stop_running_ = false;
        // refresh() calls should_stop(), which locks the same mutex, so holding it here would
        // deadlock.
        lock.unlock();
        try {
            refresh(port);
        } catch (...) {
            // A refresh reports nothing; the next start tries again.
        }
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}

void ServeRefresher::refresh(std::uint16_t port) {
    // A reach run may have published this port meanwhile, or taken the site down.
    if (should_stop() || !needs_serve_refresh(host_->load_local_state(), port)) return;
    const auto published = enable_tailscale_serve(
        access_, port, [](const std::string&) {}, [this] { return should_stop(); });
    // Asked again after a success, so a port that was replaced meanwhile is not saved.
    if (!published || should_stop()) return;
    (void)host_->update_local_state([port](records::LocalState& state) {
        // Taken down meanwhile: nothing to record.
        if (!state.public_url) return false;
        state.reach_port = port;
        return true;
    });
}

}  // namespace qm::reach
