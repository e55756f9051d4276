/*
 * Runs a connector process from its first request line to its confirmed end. Spawning validates
 * the request, starts the process and hands its output to a reader thread, which pushes parsed
 * items into a channel shared with the consumer. Further commands go through the same bounded
 * write to the child's input. Stopping closes that input, polls for the exit, kills if needed and
 * only then joins the reader; the destructor takes the same path, so dropping a child on an error
 * return also ends it.
 */
#include "connector/connector_child.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "connector/connector_texts.h"
#include "connector/json_line_reader.h"
#include "platform/os_error.h"
#include "records/json_writer.h"
#include "work/fatal.h"

namespace qm::connector {

namespace {

using Clock = std::chrono::steady_clock;

// Runs on the reader thread, which owns `output`; `wake_fd` is only borrowed, so the
// ConnectorChild must join this thread before it closes the wake pipe.
void read_connector_output(platform::UniqueFd output, int wake_fd, std::size_t line_cap,
                           std::shared_ptr<OutputChannel> channel) {
    JsonLineReader reader(output.get(), line_cap, wake_fd);
    for (;;) {
        ChildItem item = reader.next();
        // Read before the move below. The item without a value is sent too, so the consumer sees
        // the end as an item of its own; a refused send ends the loop as well.
        const bool end = !item.has_value();
        if (!channel->send(std::move(item)) || end) break;
    }
    // With our read end closed, a child that goes on writing gets a broken pipe rather than
    // blocking on a full one.
    output.reset();
    channel->close_sender();
}

}  // namespace

ConnectorChild::ConnectorChild(platform::Child process, platform::UniqueFd input, platform::UniqueFd output,
                               std::size_t line_cap, ChildTimings timings)
    : process_(std::move(process)), input_(std::move(input)), timings_(timings),
      channel_(std::make_shared<OutputChannel>()) {
    receiver_.emplace(channel_);
    int wake[2];
    // The pipe must exist before the thread starts, since the reader receives its read end as a
    // plain descriptor.
    if (::pipe2(wake, O_CLOEXEC) != 0) work::fatal("failed to spawn thread");
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    // Our end of the child's input never blocks: a child that stops reading
    // must not hold a writer that holds a lock.
    if (input_) ::fcntl(input_.get(), F_SETFL, ::fcntl(input_.get(), F_GETFL) | O_NONBLOCK);
    try {
        reader_ = std::thread(read_connector_output, std::move(output), wake_read_.get(), line_cap, channel_);
    } catch (...) {
        work::fatal("failed to spawn thread");
    }
}

ConnectorChild::~ConnectorChild() {
    (void)stop_connector_child(*this);
    // Needed when the stop returned early because kill or wait failed: destroying a std::thread
    // that is still joinable would terminate the program. After a successful stop this does
    // nothing.
    end_reader();
}

std::optional<OutputReceiver> ConnectorChild::take_output() {
    std::optional<OutputReceiver> taken = std::move(receiver_);
    // A moved-from optional still counts as engaged, so without the reset a second call would hand
    // out an emptied receiver instead of none.
    receiver_.reset();
    return taken;
}

std::expected<bool, std::string> ConnectorChild::has_exited() {
    auto status = process_.try_wait();
    if (!status) return std::unexpected(status.error().text());
    // The outer result says whether the question worked, the inner optional whether there is an
    // exit status yet.
    return status->has_value();
}

std::expected<void, std::string> ConnectorChild::write_input(std::string_view bytes) {
    if (!input_) return std::unexpected(std::string("closed"));
    // One deadline covers the whole text, not each piece: with a bound of 2000 ms, after 300 ms of
    // waiting the next poll gets at most 1700. On a timeout, part of the line may already have
    // been delivered.
    const auto deadline = Clock::now() + timings_.write_bound;
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(input_.get(), bytes.data(), bytes.size());
        if (wrote > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(wrote));
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(platform::last_os_error_text());
        // Rounded down to whole milliseconds, so less than 1 ms left already counts as expired and
        // poll never gets a negative timeout, which would wait forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected(std::string("the child does not read its input"));
        pollfd entry{.fd = input_.get(), .events = POLLOUT, .revents = 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return std::unexpected(platform::last_os_error_text());
    }
    return {};
}

// Both places where the reader can block are released before the join: the wake byte ends a wait
// for output, closing the receiver ends a wait for room in the channel. Repeated calls are
// harmless, because the thread is no longer joinable after the first.
void ConnectorChild::end_reader() {
    if (!reader_.joinable()) return;
    const char wake = 1;
    (void)!::write(wake_write_.get(), &wake, 1);
    if (receiver_) receiver_.reset();
    // A consumer elsewhere may have stopped reading; the reader must not wait for it.
    channel_->close_receiver();
    reader_.join();
}

std::expected<std::unique_ptr<ConnectorChild>, std::string> spawn_connector_child(const platform::Command& command,
                                                                                  const records::Value& request,
                                                                                  std::size_t line_cap,
                                                                                  const ChildTimings& timings) {
    if (!request.is_object()) return std::unexpected(std::string(connector_request_invalid));
    std::string line = records::to_json_text(request);
    // Measured before the line feed is added: 8192 bytes pass and go out as 8193, while 8193 bytes
    // are refused before any process starts.
    if (line.size() > request_cap) return std::unexpected(std::string(connector_request_too_long));
    auto process = platform::spawn(command);
    if (!process) return std::unexpected(std::string(connector_not_started));
    platform::UniqueFd input = process->take_stdin();
    platform::UniqueFd output = process->take_stdout();
    if (!input || !output) return std::unexpected(std::string(connector_channel_unavailable));  // dropping the handle ends the child
    auto child = std::make_unique<ConnectorChild>(std::move(*process), std::move(input), std::move(output), line_cap,
                                                  timings);
    line += '\n';
    // Dropping the child stops it.
    if (!child->write_input(line)) return std::unexpected(std::string(connector_request_refused));
    return child;
}

// The early error returns leave the stop to the child's destructor, which drops its errors; only a
// run with a valid answer stops explicitly, so that a failed stop replaces the answer.
std::expected<records::Value, std::string> run_connector_once(const platform::Command& command,
                                                              const records::Value& request, std::size_t line_cap,
                                                              const ChildTimings& timings) {
    auto child = spawn_connector_child(command, request, line_cap, timings);
    if (!child) return std::unexpected(child.error());
    auto output = (*child)->take_output();
    const auto received = output->receive_for(timings.answer_wait);
    if (received.status != OutputChannel::Status::item) return std::unexpected(std::string(connector_no_answer));
    if (!received.item) return std::unexpected(std::string(connector_answer_invalid));
    if (auto stopped = stop_connector_child(**child); !stopped) return std::unexpected(stopped.error());
    return *received.item;
}

std::expected<void, std::string> stop_connector_child(ConnectorChild& child) {
    child.close_input();
    const auto deadline = Clock::now() + child.timings().stop_grace;
    for (;;) {
        auto exited = child.has_exited();
        // A failed question counts as still running, so the loop goes on to the kill at the
        // deadline. With 750 ms of grace and 15 ms between polls that is about 50 looks.
        if (exited && *exited) break;
        if (Clock::now() >= deadline) {
            if (!child.process().kill()) return std::unexpected(std::string(connector_not_stopped));
            if (!child.process().wait()) return std::unexpected(std::string(connector_stop_unconfirmed));
            break;
        }
        std::this_thread::sleep_for(child.timings().poll_interval);
    }
    child.end_reader();
    return {};
}

// The keys are set in ascending byte order, from allow_control to type. A desktop command with
// `start` false, for example, gets the type "desktop_preview_stop".
std::string preview_command_line(const PreviewCommand& command) {
    records::Value line = records::Value::object();
    if (command.allow_control) line.set("allow_control", true);
    if (command.allow_login) line.set("allow_login", true);
    line.set("generation", command.generation);
    if (command.task_code) line.set("task_code", *command.task_code);
    const char* type = command.desktop ? (command.start ? "desktop_preview_start" : "desktop_preview_stop")
                                       : (command.start ? "browser_preview_start" : "browser_preview_stop");
    line.set("type", type);
    return records::to_json_text(line);
}

std::expected<void, std::string> send_connector_command(ConnectorChild& child, const PreviewCommand& command) {
    if (!child.input_open()) return std::unexpected(std::string(connector_channel_closed));
    if (!child.write_input(preview_command_line(command) + "\n"))
        return std::unexpected(std::string(share_command_undelivered));
    return {};
}

std::expected<void, std::string> persist_revocation(ConnectorChild& child) {
    if (!child.input_open()) return std::unexpected(std::string(connector_channel_closed));
    if (!child.write_input("{\"type\":\"revocation_persisted\"}\n"))
        return std::unexpected(std::string(revocation_unconfirmed));
    // Input stays open during this grace, so the child can act on the message before it sees end
    // of input. If it has not ended after 2000 ms, the normal stop closes the input and adds its
    // own 750 ms.
    const auto deadline = Clock::now() + child.timings().revocation_grace;
    while (Clock::now() < deadline) {
        auto exited = child.has_exited();
        if (exited && *exited) {
            child.close_input();
            child.end_reader();
            return {};
        }
        std::this_thread::sleep_for(child.timings().poll_interval);
    }
    return stop_connector_child(child);
}

}  // namespace qm::connector
