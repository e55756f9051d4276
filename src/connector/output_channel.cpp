/*
 * Hands items from one thread to another through a queue guarded by mutex_. Both sides wait on one
 * condition variable, so a change wakes all waiters and each rechecks its own condition.
 */
#include "connector/output_channel.h"

namespace qm::connector {

bool OutputChannel::send(ChildItem item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return receiver_closed_ || items_.size() < capacity; });
    if (receiver_closed_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
}

void OutputChannel::close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    changed_.notify_all();
}

void OutputChannel::close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    // Nobody will take the queued items any more.
    items_.clear();
    changed_.notify_all();
}

OutputChannel::Received OutputChannel::receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const bool ready = changed_.wait_for(lock, limit, [&] { return !items_.empty() || sender_closed_; });
    // Items are looked at before the closing flag, so what was queued before close_sender() is
    // still delivered.
    if (!items_.empty()) {
        Received received{Status::item, std::move(items_.front())};
        items_.pop_front();
        changed_.notify_all();
        return received;
    }
    return {ready ? Status::closed : Status::timeout, std::nullopt};
}

OutputReceiver& OutputReceiver::operator=(OutputReceiver&& other) noexcept {
    if (this != &other) {
        // Releases the sender of the old channel before this end lets go of it.
        if (channel_) channel_->close_receiver();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

OutputReceiver::~OutputReceiver() {
    if (channel_) channel_->close_receiver();
}

}  // namespace qm::connector
