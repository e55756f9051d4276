#include "backend/launch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "backend/backend_group.h"
#include "backend/backend_http.h"
#include "backend/backend_texts.h"
#include "backend/loopback_socket.h"
#include "backend/socket_owner.h"
#include "net/server_url.h"
#include "places/home_layout.h"
#include "platform/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/random.h"

namespace qm::backend {

namespace {

// Two hex digits for each of the 32 random bytes that load_or_create_owner_key draws.
constexpr std::size_t kOwnerKeyLength = 64;
// Larger files cannot hold a key; they are read as far as needed to say so.
constexpr std::size_t kSmallFileCap = 64 * 1024;

// The data folder that holds the home folder.
places::HomeLayout layout_of(const fs::path& home) {
    // A path written with a trailing slash has an empty last part, and its first parent_path only
    // drops the slash: "/data/home/" gives "/data/home", then "/data". "/data/home" needs one step
    // to reach the same folder.
    return {home.has_filename() ? home.parent_path() : home.parent_path().parent_path()};
}

// The whole file as UTF-8 text; anything else counts as unreadable.
std::optional<std::string> read_text_file(const fs::path& file) {
    auto bytes = platform::read_file(file, kSmallFileCap);
    if (!bytes || !platform::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// Takes upper and lower case alike, but exactly 64 digits, so the caller must trim the line feed
// of a hand-edited file first.
bool is_hex_key(std::string_view text) {
    if (text.size() != kOwnerKeyLength) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// False as well when the file is missing or cannot be examined, so only a file known to be above
// 65,536 bytes is told apart. stat follows a link to the file it names.
bool is_large_regular_file(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uintmax_t>(info.st_size) > kSmallFileCap;
}

// A write to a pipe whose reader has gone must fail with EPIPE, not end the
// application, whatever the process does with SIGPIPE.
std::expected<void, std::string> write_without_sigpipe(int fd, std::string_view bytes) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    // Emptied first, so that a failing sigpending leaves "nothing pending" rather than an
    // undefined set.
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was waiting before the write belongs to the caller, who had it blocked; it
    // must not be swallowed below.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    // Blocks the signal for this thread alone. The SIGPIPE a failed write raises goes to the
    // writing thread, so it stays pending here instead of being acted on.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    auto written = platform::write_all(fd, bytes);
    // Takes the SIGPIPE this write may have raised before the old mask comes back, since
    // unblocking would deliver it. The zero timeout makes this a poll: after a failure other than
    // EPIPE there is nothing to take, and sigtimedwait returns at once with EAGAIN, which ends the
    // loop. Only an interruption is tried again.
    if (!written && !was_pending) {
        const timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

// The backend's log, emptied, for the backend to write to. A link is followed
// (the log may be kept elsewhere); anything but a regular file there (a pipe,
// a folder) is refused without waiting on it and without being changed.
std::expected<platform::UniqueFd, LaunchError> open_backend_log(const fs::path& log_file) {
    using Part = LaunchError::Part;
    // Appending: a line that another writer adds to the log meanwhile (the
    // watch's word on how the backend ended, say) is never written over.
    auto log = platform::open_regular_file(log_file, O_WRONLY | O_CREAT | O_APPEND, platform::Links::follow);
    // Something other than a regular file gets a text that names the path and carries no errno;
    // other failures keep the system's code, which the caller needs to tell a disk's refusal.
    if (!log && log.error().kind == platform::RegularFileError::Kind::not_regular)
        return std::unexpected(LaunchError(backend_log_unusable_text(log_file.string()), Part::log));
    if (!log) return std::unexpected(LaunchError(log.error().text(), Part::log, log.error().code));
    // Emptied only now that it is known to be a file; the backend writes to it as usual.
    if (::ftruncate(log->fd.get(), 0) != 0) {
        // errno is read before anything else runs that could change it.
        const auto refused = platform::OsError::last();
        return std::unexpected(LaunchError(refused.text(), Part::log, refused.code));
    }
    return std::move(log->fd);
}

std::string exited_text(const platform::ExitStatus& status) {
    return std::string(backend_exited_head) + status.to_string() + std::string(backend_exited_tail);
}

}  // namespace

// Three cases, in this order. A file that reads as text must hold a key once trimmed, and an empty
// one is malformed too, as 0 digits are not 64. A file too large to be a key is also malformed.
// Otherwise a new key is made and saved, and it is returned only after the save succeeded, so a
// caller never works with a key that the next start could not read back.
std::expected<std::string, OwnerKeyError> load_or_create_owner_key(const fs::path& key_file) {
    if (auto text = read_text_file(key_file)) {
        const std::string_view key = platform::trim_white_space(*text);
        if (!is_hex_key(key)) return std::unexpected(std::string(owner_key_malformed));
        return std::string(key);
    }
    // Reached when the file gave no text. Without this check an oversized file would be treated
    // like a missing one and lead to an attempt to save a new key.
    if (is_large_regular_file(key_file)) return std::unexpected(std::string(owner_key_malformed));

    auto bytes = platform::random_bytes(32);
    if (!bytes) return std::unexpected(bytes.error());
    std::string key;
    append_hex(*bytes, key);
    if (auto made = platform::create_private_dir(key_file.parent_path()); !made) return std::unexpected(made.error());
    // Our own half-written file would be refused as malformed at every later start: none is left.
    if (auto written = platform::write_new_private_file(key_file, key); !written)
        return std::unexpected(
            OwnerKeyError(std::string(owner_key_save_failed) + written.error().text(), written.error().code));
    return key;
}

// Trusts the file only as far as it parses. "+8080\n" is trimmed, loses its plus sign and gives
// 8080, which is kept if it can be bound now. "80" is below 1024, "70000" does not fit 16 bits and
// "8080x" leaves a character over; these, like a missing file or a port in use, lead to a port of
// the system's choosing.
std::expected<std::uint16_t, std::string> pick_backend_port(const fs::path& port_file) {
    if (auto text = read_text_file(port_file)) {
        std::string_view digits = platform::trim_white_space(*text);
        // std::from_chars does not accept a leading plus sign.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::uint16_t kept = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), kept);
        const bool parsed = !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
        if (parsed && kept >= 1024) {
            // The trial socket is closed again before this returns, so that the backend can bind
            // the port itself. Nothing reserves it in between, which is why launch_backend checks
            // who listens before it sends a request there.
            if (auto bound = try_bind_loopback(kept)) return *bound;
        }
    }
    // Port 0 asks the system for a free port, and the number it chose comes back. Saving that
    // number may fail without failing the start: this run has its port, and only the next one may
    // get another.
    auto chosen = try_bind_loopback(0);
    if (!chosen) return std::unexpected(platform::os_error_text(chosen.error()));
    (void)platform::write_file_atomically(port_file, std::to_string(*chosen));
    return *chosen;
}

// The order counts. The fixed variables come first, then the model settings, which can replace a
// variable of the same name, then the removals, which also drop those four names if they were
// inherited or came from the model settings. A caller that wants one of the removed names must set
// it after this call.
void apply_backend_env(platform::Command& command, const std::optional<fs::path>& env_file, const fs::path& home,
                       const fs::path& web, std::string_view owner_key) {
    command.current_dir(home);
    command.env_set("PYTHONNOUSERSITE", "1");
    command.env_set("QUILLMAR_WORKSPACE_SCOPE", "general");
    command.env_set("QUILLMAR_ENABLE_BROWSER_CONTROL", "0");
    command.env_set("QUILLMAR_APP_UI_DIR", web.string());
    command.env_set("QUILLMAR_API_TOKEN", std::string(owner_key));
    command.env_set("QUILLMAR_SUPERVISOR_PID", std::to_string(::getpid()));
    command.env_set("QUILLMAR_IM", "");
    command.env_set("QUILLMAR_CRON", "0");
    command.env_set("QUILLMAR_HEARTBEAT", "0");
    if (env_file) {
        // An env file that cannot be read is passed over and the start goes on without its
        // settings. Of those read, only the ones marked reaches_backend are handed to the child.
        if (auto text = read_model_env(*env_file))
            for (auto& [key, setting] : model_settings_of(*text))
                if (setting.reaches_backend) command.env_set(key, std::move(setting.value));
    }
    // Cleared before the public address is looked up, so QUILLMAR_PUBLIC_URL is either the checked
    // address from the file or absent, never a value left from the parent's environment.
    for (const char* name : {"QUILLMAR_BUNDLED_DESKTOP", "QUILLMAR_BUNDLED_DESKTOP_VERSION",
                             "QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE", "QUILLMAR_PUBLIC_URL"})
        command.env_remove(name);
    // The scheme is tested on the normalized address, not on the text as typed. An address that
    // fails to normalize or is not https leaves the variable unset, without an error.
    if (auto text = read_text_file(layout_of(home).public_url())) {
        auto address = net::normalize_server_url(platform::trim_white_space(*text));
        if (address && address->starts_with("https://")) command.env_set("QUILLMAR_PUBLIC_URL", *address);
    }
    // A default for a command run on its own; launch_backend replaces it with the ticket pipe.
    command.stdin_to(platform::Stdio::null());
}

// Clears PYTHONPATH and PYTHONHOME so that a Python setup in the user's environment cannot
// redirect the installed runtime's modules. The bundled-desktop variables follow apply_backend_env
// because that call removes them.
platform::Command build_backend_command(const fs::path& runtime, const std::optional<fs::path>& model_settings_file,
                                        const fs::path& home, const fs::path& web, std::uint16_t port,
                                        std::string_view owner_key, std::string_view version) {
    platform::Command command(runtime);
    command.args({"server", "--host", "127.0.0.1", "--port", std::to_string(port)});
    command.env_remove("QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE");
    command.env_remove("PYTHONPATH");
    command.env_remove("PYTHONHOME");
    apply_backend_env(command, model_settings_file, home, web, owner_key);
    command.env_set("QUILLMAR_BUNDLED_DESKTOP", "1");
    command.env_set("QUILLMAR_BUNDLED_DESKTOP_VERSION", std::string(version));
    // The child's working folder is the home, so a relative path would name a different file there
    // than here; it is left out.
    if (model_settings_file && model_settings_file->is_absolute())
        command.env_set("QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE", model_settings_file->string());
    return command;
}

// PYTHONPATH points at the source folder so that "-m src.runtime_entry" is found although the
// child runs in the home. The bundled-desktop variables stay removed, as apply_backend_env leaves
// them, which sets this child apart from an installed one.
platform::Command build_dev_backend_command(const DevBackendConfig& config, const fs::path& home,
                                            const fs::path& web, std::uint16_t port, std::string_view owner_key) {
    platform::Command command(config.python);
    command.args({"-m", "src.runtime_entry", "server", "--host", "127.0.0.1", "--port", std::to_string(port)});
    command.env_remove("QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE");
    command.env_set("PYTHONPATH", config.source.string());
    apply_backend_env(command, config.env_file, home, web, owner_key);
    return command;
}

std::expected<std::string, std::string> make_launch_ticket() {
    auto bytes = platform::random_bytes(32);
    if (!bytes) return std::unexpected(bytes.error());
    // append_hex adds to what the string already holds, so the prefix stays in front.
    std::string ticket(launch_ticket_prefix);
    append_hex(*bytes, ticket);
    return ticket;
}

// The ticket goes into the JSON unescaped, so it must hold no quote, backslash or control
// character.
std::string launch_line(std::uint32_t parent_pid, std::string_view ticket) {
    return "{\"parent_pid\":" + std::to_string(parent_pid) + ",\"ticket\":\"" + std::string(ticket) + "\"}";
}

// Takes over the pipe end, so it is closed on every path. The close gives the child end-of-file
// after the line, and a failed close counts as not delivered, just like a failed write.
std::expected<void, std::string> send_launch_ticket(std::string_view line, platform::UniqueFd child_stdin) {
    if (!child_stdin) return std::unexpected(std::string(launch_channel_unavailable));
    std::string bytes(line);
    bytes.push_back('\n');
    auto written = write_without_sigpipe(child_stdin.get(), bytes);
    auto closed = child_stdin.close();
    if (!written || !closed) return std::unexpected(std::string(launch_ticket_not_delivered));
    return {};
}

std::string backend_start_failed(std::string_view error) {
    return std::string(backend_start_failed_prefix) + std::string(error);
}

// Doubles from the first pause and caps at `interval`: with the defaults, asks 1 to 5 are followed
// by 25, 50, 100, 200 and 300 ms (400 capped), and later ones by 300. The loop stops once the cap
// is reached, so a large `asked` costs nothing. A first_interval above `interval` is cut down to
// it.
std::chrono::milliseconds HealthWait::pause_after(std::size_t asked) const {
    auto pause = std::min(first_interval, interval);
    for (std::size_t i = 1; i < asked && pause < interval; ++i) pause = std::min(pause * 2, interval);
    return pause;
}

// Everything that can fail without a child is done before the spawn: web files, home, port, log
// and ticket. After it, the group is recorded and the ticket sent before the first health ask.
// `make_command` is called once, with the port already chosen.
std::expected<StartedBackend, LaunchError> launch_backend(
    const fs::path& home, const fs::path& web, const fs::path& log_file, std::string_view token,
    const std::function<platform::Command(std::uint16_t port)>& make_command, const HealthWait& wait,
    const StartCancel& cancelled) {
    // An empty `cancelled` means the start cannot be called off.
    auto called_off = [&cancelled] { return cancelled && cancelled(); };
    std::error_code ec;
    if (!fs::exists(web / "index.html", ec)) return std::unexpected(std::string(web_files_missing));
    if (auto made = platform::create_private_dir(home); !made) return std::unexpected(made.error());
    const fs::path group_file = layout_of(home).backend_group();
    auto port = pick_backend_port(layout_of(home).port_file());
    if (!port) return std::unexpected(port.error());
    auto log = open_backend_log(log_file);
    if (!log) return std::unexpected(std::move(log).error());
    auto ticket = make_launch_ticket();
    if (!ticket) return std::unexpected(std::string(launch_ticket_invalid));
    // Built now because the ticket itself is moved into the launch record after the spawn.
    const std::string line = launch_line(static_cast<std::uint32_t>(::getpid()), *ticket);

    platform::Command command = make_command(*port);
    command.arg("--native-computer-control");
    // What the backend starts (a browser, a screen-sharing helper) goes with it.
    command.new_session();
    // Replaces the null input that apply_backend_env set.
    command.stdin_to(platform::Stdio::pipe());
    // Both streams share one open file, so their lines land in the order written.
    platform::UniqueFd log_copy(::fcntl(log->get(), F_DUPFD_CLOEXEC, 3));
    if (!log_copy) return std::unexpected(platform::last_os_error_text());
    command.stdout_to(platform::Stdio::descriptor(log_copy.get()));
    command.stderr_to(platform::Stdio::descriptor(log->get()));

    // The last moment at which a stop costs nothing, as no process exists yet.
    if (called_off()) return std::unexpected(std::string(start_called_off));
    auto spawned = platform::spawn(command);
    if (!spawned) return std::unexpected(backend_start_failed(spawned.error()));
    // The child has its own copies of the log by now; this process keeps none open.
    log_copy.reset();
    log->reset();
    // Declared before the child, so that a failed start removes the record
    // only once the child is gone.
    std::shared_ptr<const GroupRecord> group;
    // Locals are destroyed in reverse order, so on a failed return `child` goes first and this
    // function's hold on `group` after it.
    platform::Child child = std::move(*spawned);
    const auto pid = static_cast<std::uint32_t>(child.id());
    group = record_backend_group(group_file, child.id());
    platform::Clock& clock = wait.clock ? *wait.clock : platform::system_clock();
    LaunchTicket record = start_deadline(std::move(*ticket), pid, *port, clock);
    record.group = group;

    // Every return but the healthy one drops the handle, which kills and reaps the child.
    if (auto sent = send_launch_ticket(line, child.take_stdin()); !sent) return std::unexpected(sent.error());

    // A backend that holds its health answer back keeps the probe waiting:
    // the probe asks the cancel while it waits, so a stop ends the start at once.
    SimpleRequestLimits probe;
    probe.cancelled = called_off;
    // Read after the ticket was sent, so the limit covers the health wait alone and not the steps
    // before it.
    const auto started = clock.monotonic_now();
    for (std::size_t asked = 1;; ++asked) {
        if (called_off()) return std::unexpected(std::string(start_called_off));
        // An exited child ends the wait with its exit status instead of letting the time run out.
        // A try_wait that itself fails is ignored here and asked again on the next round.
        if (auto polled = child.try_wait(); polled && polled->has_value()) return std::unexpected(exited_text(**polled));
        // The owner key goes only to a port our own child listens on.
        if (loopback_listener_owned_by(*port, static_cast<pid_t>(pid))) {
            // A refused connection, a timeout or a status other than 200 all mean "not yet" and
            // lead to another round.
            auto reply = backend_simple_request(*port, "GET", "/api/health/quick", std::nullopt, probe);
            if (reply && reply->status == 200)
                return StartedBackend{std::move(record), std::move(child), std::string(token), *port};
            // Asked again because the probe may have ended on the cancel; without this a stopped
            // start would first sleep out its pause.
            if (called_off()) return std::unexpected(std::string(start_called_off));
        }
        // Checked after the ask, so at least one round runs even with a limit of zero, and the
        // last round may end somewhat past the limit.
        if (clock.monotonic_now() - started > wait.limit) return std::unexpected(std::string(backend_health_timeout));
        clock.sleep_for(wait.pause_after(asked));
    }
}

// The owner key travels twice: into the child's environment through the command, and into the
// StartedBackend as the token. The lambda holds references to the arguments, which works because
// launch_backend calls it before returning and does not keep it.
std::expected<StartedBackend, LaunchError> start_installed_backend(
    const fs::path& runtime, const std::optional<fs::path>& model_settings_file, const fs::path& home,
    const fs::path& web, const fs::path& log_file, std::string_view owner_key, std::string_view version,
    const HealthWait& wait, const StartCancel& cancelled) {
    return launch_backend(
        home, web, log_file, owner_key,
        [&](std::uint16_t port) {
            return build_backend_command(runtime, model_settings_file, home, web, port, owner_key, version);
        },
        wait, cancelled);
}

// The same path as start_installed_backend, with the developer command; there is no version to
// pass on.
std::expected<StartedBackend, LaunchError> start_dev_backend(const DevBackendConfig& config, const fs::path& home,
                                                             const fs::path& web, const fs::path& log_file,
                                                             std::string_view owner_key, const HealthWait& wait,
                                                             const StartCancel& cancelled) {
    return launch_backend(
        home, web, log_file, owner_key,
        [&](std::uint16_t port) { return build_dev_backend_command(config, home, web, port, owner_key); }, wait,
        cancelled);
}

}  // namespace qm::backend
