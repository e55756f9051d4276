#pragma once
// The bounded channel between a connector child's reader thread and whoever
// consumes the child's lines: room for 4 items, each a parsed JSON value or
// the end mark, which is always the last item the reader sends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "records/value.h"

namespace qm::connector {

// One item: a JSON value, or nothing for the end mark.
using ChildItem = std::optional<records::Value>;

class OutputChannel {
public:
    static constexpr std::size_t capacity = 4;

    // Blocks while the channel is full. False (the item dropped) once the
    // receiving end is gone.
    bool send(ChildItem item);
    // The sending end is done; a receiver that finds the channel empty then
    // sees it closed.
    void close_sender();
    // The receiving end is gone: a blocked send returns false at once.
    void close_receiver();

    enum class Status { item, timeout, closed };
    struct Received {
        Status status = Status::closed;
        ChildItem item;
    };
    // The next item, waiting at most `limit`.
    Received receive_for(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ChildItem> items_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

// The receiving end: closes the channel for the sender when it goes, so that
// a reader thread blocked on a full channel never waits for a consumer that
// has left.
class OutputReceiver {
public:
    explicit OutputReceiver(std::shared_ptr<OutputChannel> channel) : channel_(std::move(channel)) {}
    OutputReceiver(OutputReceiver&&) noexcept = default;
    OutputReceiver& operator=(OutputReceiver&&) noexcept;
    OutputReceiver(const OutputReceiver&) = delete;
    OutputReceiver& operator=(const OutputReceiver&) = delete;
    ~OutputReceiver();

    OutputChannel::Received receive_for(std::chrono::milliseconds limit) { return channel_->receive_for(limit); }

private:
    std::shared_ptr<OutputChannel> channel_;
};

}  // namespace qm::connector
