#pragma once
// Starting the local backend child and waiting until it is healthy.
//
// Two kinds: the runtime installed beside the application, and a developer
// backend described by backend.json. Both get the owner key as API token, a
// port on 127.0.0.1 that survives restarts when it can, backend.log for all
// they print, a fixed command line and environment, a one-time launch ticket
// on standard input, and at most 90 seconds to answer their health check.
// No failure leaves a child of the start running.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/backend_state.h"
#include "backend/backend_texts.h"
#include "backend/model_env.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace qm::backend {

namespace fs = std::filesystem;

// The developer backend that backend.json describes (backend_source.h reads it).
struct DevBackendConfig {
    fs::path python;
    fs::path source;
    std::optional<fs::path> env_file;
    friend bool operator==(const DevBackendConfig&, const DevBackendConfig&) = default;
};

// A child that answered its health check. The record comes first, so that
// it outlives the child when this goes.
struct StartedBackend {
    LaunchTicket launch;
    platform::Child child;  // no pipe ends left
    std::string owner_key;
    std::uint16_t port = 0;
};

// How long the health wait lasts and how often it asks. The first pause is
// short, so a quick backend is seen soon after it answers; each next one is
// twice as long, up to `interval`, so a slow one is not asked needlessly
// often. Time is read and slept on `clock`, the real clock when none is given.
struct HealthWait {
    std::chrono::milliseconds limit{90'000};
    std::chrono::milliseconds interval{300};
    std::chrono::milliseconds first_interval{25};
    platform::Clock* clock = nullptr;

    // The pause after the `asked`-th unanswered ask (counted from 1).
    std::chrono::milliseconds pause_after(std::size_t asked) const;
};

// Why the owner key could not be had: the text, and the errno the system
// refused the new key's file with (0 for any other failure), so that a full
// or read-only disk is told as the disk's.
struct OwnerKeyError {
    // From a text alone: no refusal of the system's.
    OwnerKeyError(std::string text, int code = 0) : text(std::move(text)), code(code) {}
    std::string text;
    int code = 0;
    friend bool operator==(const OwnerKeyError&, const OwnerKeyError&) = default;
};

// The owner key of owner-key (64 hex digits, as written), or a new one written
// to a new 0600 file in a 0700 folder. An existing file is never replaced.
std::expected<std::string, OwnerKeyError> load_or_create_owner_key(const fs::path& key_file);


// The port kept in backend.port when it is 1024 or above and free; else one
// the system chooses, written back to the file.
std::expected<std::uint16_t, std::string> pick_backend_port(const fs::path& port_file);

// Working folder, the fixed variables, the model settings of env_file, and
// the public address of the home (public-url beside the home, https only).
void apply_backend_env(platform::Command& command, const std::optional<fs::path>& env_file, const fs::path& home,
                       const fs::path& web, std::string_view owner_key);

// "<runtime> server --host 127.0.0.1 --port <port>" with its environment.
platform::Command build_backend_command(const fs::path& runtime, const std::optional<fs::path>& model_settings_file,
                                        const fs::path& home, const fs::path& web, std::uint16_t port,
                                        std::string_view owner_key, std::string_view version);
// "<python> -m src.runtime_entry server --host 127.0.0.1 --port <port>" with its environment.
platform::Command build_dev_backend_command(const DevBackendConfig& config, const fs::path& home,
                                            const fs::path& web, std::uint16_t port, std::string_view owner_key);

// A fresh ticket: the prefix and 64 lower-case hex digits of 32 random bytes.
std::expected<std::string, std::string> make_launch_ticket();
// {"parent_pid":<our pid>,"ticket":"<ticket>"} without the line feed.
std::string launch_line(std::uint32_t parent_pid, std::string_view ticket);
// Writes the line and a line feed, then closes the pipe.
std::expected<void, std::string> send_launch_ticket(std::string_view line, platform::UniqueFd child_stdin);

// A start that failed: its text, which part failed it, and the errno the
// system refused a write of the start's with (0 for any other failure), so
// that a full or read-only disk is told as the disk's. The log is
// backend.log, which could not be opened as a file for the backend or emptied.
struct LaunchError {
    enum class Part { log, rest };
    // From a text alone: a failure of the rest.
    LaunchError(std::string text, Part part = Part::rest, int code = 0)
        : part(part), text(std::move(text)), code(code) {}
    Part part;
    std::string text;
    int code = 0;
    friend bool operator==(const LaunchError&, const LaunchError&) = default;
};

// Asked before the child starts and between health checks: true ends the
// start at once, with its child stopped and the text start_called_off.
using StartCancel = std::function<bool()>;

// "后端启动失败：" and the error.
std::string backend_start_failed(std::string_view error);

// The steps every start shares, around `make_command`, which gives the
// program, arguments, environment and working folder for the chosen port;
// "--native-computer-control", the ticket pipe and the log are added here.
std::expected<StartedBackend, LaunchError> launch_backend(
    const fs::path& home, const fs::path& web, const fs::path& log_file, std::string_view token,
    const std::function<platform::Command(std::uint16_t port)>& make_command, const HealthWait& wait = {},
    const StartCancel& cancelled = {});

std::expected<StartedBackend, LaunchError> start_installed_backend(
    const fs::path& runtime, const std::optional<fs::path>& model_settings_file, const fs::path& home,
    const fs::path& web, const fs::path& log_file, std::string_view owner_key, std::string_view version,
    const HealthWait& wait = {}, const StartCancel& cancelled = {});

std::expected<StartedBackend, LaunchError> start_dev_backend(const DevBackendConfig& config, const fs::path& home,
                                                             const fs::path& web, const fs::path& log_file,
                                                             std::string_view owner_key, const HealthWait& wait = {},
                                                             const StartCancel& cancelled = {});

}  // namespace qm::backend
