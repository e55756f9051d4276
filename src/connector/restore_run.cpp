#include "connector/restore_run.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/backend_group.h"
#include "bring_up/home_children.h"
#include "connector/connector_child.h"
#include "connector/connector_texts.h"
#include "connector/json_line_reader.h"
#include "platform/child_output.h"

namespace qm::connector {

namespace {

// Kills the child once the limit has passed, unless the run ended first.
class Watchdog {
public:
    Watchdog(platform::Child& child, std::chrono::milliseconds limit)
        : thread_([this, &child, limit] {
              std::unique_lock held(m_);
              if (!ended_cv_.wait_for(held, limit, [this] { return ended_; })) (void)child.kill();
          }) {}
    ~Watchdog() {
        {
            const std::lock_guard held(m_);
            ended_ = true;
        }
        ended_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
    std::thread thread_;
};

// The value of the first line, when it is whole (line feed included) within
// the line cap and one JSON value.
ChildItem first_line(std::string_view output) {
    const auto end = output.find('\n');
    if (end == std::string_view::npos || end + 1 > connector_line_cap) return std::nullopt;
    return parse_child_line(output.substr(0, end));
}

}  // namespace

std::expected<void, std::string> restore_home_settings(const ConnectorRuntime& runtime,
                                                       const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& archive,
                                                       std::chrono::milliseconds limit,
                                                       work::ChildWork::Run run) {
    auto command = runtime_command(runtime, data_dir);
    command.arg("desktop-home-restore").arg("--data-dir").arg(data_dir.string()).arg("--archive");
    command.arg(archive.string());
    command.stdin_to(platform::Stdio::null());
    // A later run lets it finish, should this program be killed meanwhile.
    auto started = backend::spawn_work(run, places::HomeLayout{data_dir}, command, backend::WorkKind::restore);
    if (!started) return std::unexpected(std::string(restore_not_started));
    platform::Child& child = started->child;
    // Destroyed before the child: a kill it sends lands before the child is reaped.
    const Watchdog watchdog(child, limit);
    // Read to the child's end, not to the pipe's: something the runtime left
    // running may hold its output open for as long as it likes.
    std::string output;
    auto drained = platform::drain_child_output(child, [&](std::string_view piece) {
        if (output.size() < connector_line_cap) output.append(piece.substr(0, connector_line_cap - output.size()));
    });
    // The child is killed and reaped as it goes.
    if (!drained) return std::unexpected(std::string(restore_channel_unavailable));
    const ChildItem line = first_line(output);
    if (!line) return std::unexpected(std::string(restore_no_result));
    auto status = child.wait();
    if (!status) return std::unexpected(std::string(restore_unconfirmed));
    const bool ok = line->is_object() && line->as_object().size() == 1 && line->find("ok") &&
                    line->find("ok")->is_bool() && line->find("ok")->as_bool();
    if (!status->success() || !ok)
        return std::unexpected(std::string(restore_failed));
    return {};
}

std::expected<void, std::string> restore_home_settings(const framework::App& app,
                                                       const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& archive) {
    auto runtime = locate_connector_runtime(app);
    if (!runtime) return std::unexpected(runtime.error());
    auto run = bring_up::begin_child_run(app);
    if (!run) return std::unexpected(std::string(restore_not_started));
    return restore_home_settings(*runtime, data_dir, archive, restore_time_limit, std::move(*run));
}

}  // namespace qm::connector
