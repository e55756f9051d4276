#pragma once
// A connector child of the runtime and its line protocol: one request line
// on standard input, JSON lines on standard output read by a reader thread
// of its own into a bounded channel, later command lines on the same
// standard input, and the stop (end of input, a grace period, then a kill and
// one wait).
//
// Secrets (the computer credential, the pairing code) travel only in these
// standard-input lines: never in the arguments, the environment, a log or an
// error text.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "connector/output_channel.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "records/value.h"

namespace qm::connector {

// Line caps, counted with the line feed.
inline constexpr std::size_t connector_line_cap = 8192;
inline constexpr std::size_t folder_line_cap = 131072;
// The serialised request, without its line feed.
inline constexpr std::size_t request_cap = 8192;

// How long the connector waits for its children. Tests shorten them.
struct ChildTimings {
    std::chrono::milliseconds stop_grace{750};         // after closing a child's input
    std::chrono::milliseconds poll_interval{15};       // between questions whether it ended
    std::chrono::milliseconds revocation_grace{2000};  // after the revocation acknowledgement
    std::chrono::milliseconds answer_wait{30000};      // for a one-shot run's answer
    // For a command line to a child that does not read its input: the writer
    // may hold the connector's state lock, so it never waits without bound.
    std::chrono::milliseconds write_bound{2000};
};

class ConnectorChild {
public:
    ConnectorChild(platform::Child process, platform::UniqueFd input, platform::UniqueFd output, std::size_t line_cap,
                   ChildTimings timings);
    ConnectorChild(const ConnectorChild&) = delete;
    ConnectorChild& operator=(const ConnectorChild&) = delete;
    // Stops the child (errors ignored) and ends its reader.
    ~ConnectorChild();

    pid_t id() const { return process_.id(); }
    const ChildTimings& timings() const { return timings_; }

    // The receiving end of the output channel, once; none afterwards.
    std::optional<OutputReceiver> take_output();

    // Whether the child has ended; an error when the question fails.
    std::expected<bool, std::string> has_exited();
    bool input_open() const { return static_cast<bool>(input_); }
    void close_input() { input_.reset(); }
    // Writes all bytes within the write bound; an error text of the system's otherwise.
    std::expected<void, std::string> write_input(std::string_view bytes);

    // For stop_connector_child.
    platform::Child& process() { return process_; }
    // Releases the reader thread (the child has ended or been killed).
    void end_reader();

private:
    platform::Child process_;
    platform::UniqueFd input_;
    ChildTimings timings_;
    std::shared_ptr<OutputChannel> channel_;
    std::optional<OutputReceiver> receiver_;
    platform::UniqueFd wake_read_, wake_write_;
    std::thread reader_;
    bool stopped_ = false;
};

// Serialises the request (an object; its keys come out in ascending byte
// order), starts the child, writes the request and its line feed, and starts
// the reader. Refusals: "连接器配置无效", "连接器配置过长" (nothing started),
// "无法启动电脑连接器，请更新 App", "连接器私有通道不可用", "连接器没有接收配置".
std::expected<std::unique_ptr<ConnectorChild>, std::string> spawn_connector_child(const platform::Command& command,
                                                                                  const records::Value& request,
                                                                                  std::size_t line_cap,
                                                                                  const ChildTimings& timings = {});

// Starts the child and waits for its first item; the child is stopped before
// this returns. "电脑连接器没有及时应答", "电脑连接器应答无效", or the stop's text.
std::expected<records::Value, std::string> run_connector_once(const platform::Command& command,
                                                              const records::Value& request, std::size_t line_cap,
                                                              const ChildTimings& timings = {});

// Closes the child's input, gives it the grace period to end, then kills it
// and waits for it. "未能停止电脑连接器", "未能确认电脑连接器已停止".
std::expected<void, std::string> stop_connector_child(ConnectorChild& child);

// A preview start or stop line for the child's current preview run.
struct PreviewCommand {
    std::string generation = {};
    bool desktop = false;
    bool start = false;
    std::optional<std::string> task_code = {};
    bool allow_control = false;
    bool allow_login = false;
};
// The line without its line feed: "allow_control" and "allow_login" only when
// true, "task_code" only when given, keys in ascending byte order.
std::string preview_command_line(const PreviewCommand& command);
// "连接器私有通道已关闭", "画面分享命令未送达，请检查电脑连接".
std::expected<void, std::string> send_connector_command(ConnectorChild& child, const PreviewCommand& command);

// {"type":"revocation_persisted"} and a line feed, then the revocation grace
// for the child to end by itself, then the normal stop.
// "连接器私有通道已关闭", "无法确认本机已撤销", or the stop's text.
std::expected<void, std::string> persist_revocation(ConnectorChild& child);

}  // namespace qm::connector
