/*
 * Runs the installed runtime twice on a temporary profile: first as a short command that describes
 * its model client, then as a live backend probed over HTTP. Control goes from the setup marker
 * through the capability probe, the token and the launch to the HTTP checks, and the first failure
 * text ends that sequence. The launch and the checks share one token and the port that the launch
 * reports. After a failure the backend's log is boiled down to a short digest of recognised names,
 * which has to happen before the profile is deleted.
 */
#include "backend/selfcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "backend/backend_http.h"
#include "backend/backend_source.h"
#include "backend/backend_texts.h"
#include "places/home_layout.h"
#include "places/setup_marker.h"
#include "platform/child_output.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/random.h"
#include "records/json_reader.h"

namespace qm::backend {

namespace {

constexpr std::size_t kDigestTailBytes = 16384;
constexpr std::size_t kDigestMaxEntries = 12;
constexpr std::size_t kCapabilitiesOutputCap = 1024 * 1024;

// An unset variable and one that is not UTF-8 give the same result, so the caller leaves both out
// of the child's environment.
std::optional<std::string> valid_env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !platform::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Runs the child to its end, keeping up to `cap` bytes of its standard output
// and draining its standard error, so that neither pipe can fill and block it.
std::expected<std::string, std::string> collect_output(platform::Child& child, std::size_t cap) {
    std::string output;
    auto drained = platform::drain_child_output(child, [&](std::string_view piece) {
        // Past the cap the pieces are dropped but reading goes on; stopping here would let the
        // pipe fill and block the child.
        if (output.size() < cap) output.append(piece.substr(0, cap - output.size()));
    });
    if (!drained) return std::unexpected(drained.error());
    return output;
}

// Succeeds only when the runtime exits cleanly and prints JSON with native_tools_client true and
// inference_sent false.
std::expected<void, std::string> probe_model_capabilities(const fs::path& runtime, const fs::path& profile_dir) {
    platform::Command command(runtime);
    command.arg("model-capabilities");
    command.current_dir(profile_dir);
    sanitize_child_env(command, profile_dir);
    command.stdin_to(platform::Stdio::null());
    command.stdout_to(platform::Stdio::pipe());
    command.stderr_to(platform::Stdio::pipe());
    command.new_session();
    auto child = platform::spawn(command);
    if (!child) return std::unexpected(std::string(bundled_backend_cannot_run));
    // Draining comes before waiting, since a child stuck on a full pipe would never exit. The
    // result is looked at only after the wait, so the child is waited for even when draining
    // failed, and a bad exit status takes precedence over an output error.
    auto output = collect_output(*child, kCapabilitiesOutputCap);
    auto status = child->wait();
    if (!status) return std::unexpected(std::string(bundled_backend_cannot_run));
    if (!status->success()) return std::unexpected(std::string(model_client_cannot_start));
    if (!output) return std::unexpected(std::string(model_client_unavailable));
    auto reply = records::read_generic(*output);
    if (!reply) return std::unexpected(std::string(model_client_unavailable));
    const records::Value* native = reply->find("native_tools_client");
    const records::Value* sent = reply->find("inference_sent");
    // A missing member or one that is not a boolean fails like a wrong value, so a runtime that
    // does not report these facts cannot pass.
    if (!native || !native->is_bool() || !native->as_bool() || !sent || !sent->is_bool() || sent->as_bool())
        return std::unexpected(std::string(model_client_check_failed));
    return {};
}

// The member at a path of keys, when every step is an object member.
const records::Value* member(const records::Value& root, std::initializer_list<std::string_view> keys) {
    const records::Value* at = &root;
    for (auto key : keys) {
        at = at->find(key);
        if (!at) return nullptr;
    }
    return at;
}

// A null pointer counts as no match, so callers can pass the result of a lookup directly and a
// missing member fails the comparison.
bool is_string_equal(const records::Value* value, std::string_view expected) {
    return value && value->is_string() && value->as_string() == expected;
}

// The narrow character set keeps spaces, quotes and path separators out of the digest, which is
// printed to standard error.
bool is_python_file_name(std::string_view name) {
    if (name.size() < 3 || name.size() > 80 || !name.ends_with(".py")) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// from_chars accepts no plus sign, so a single leading one is removed first. The whole text must
// be used up and fit 32 bits: "42" and "+42" pass, "42x" and "4294967296" do not.
bool is_u32_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// At most 64 characters, and no dots: "ValueError" passes, but "json.JSONDecodeError" is refused
// because of its module prefix.
bool is_exception_name(std::string_view name) {
    const bool named = (name.size() >= 5 && name.ends_with("Error")) || (name.size() >= 9 && name.ends_with("Exception"));
    if (!named || name.size() >= 65) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> digest_entry(std::string_view line) {
    constexpr std::string_view frame = "File \"";
    if (line.starts_with(frame)) {
        const std::string_view rest = line.substr(frame.size());
        constexpr std::string_view separator = "\", line ";
        const auto at = rest.find(separator);
        if (at == std::string_view::npos) return std::nullopt;
        std::string_view file = rest.substr(0, at);
        // Both slash kinds end a folder name, so Windows paths are cut down to the file name as
        // well.
        if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
        std::string_view number = rest.substr(at + separator.size());
        // Without a comma find gives npos and substr keeps the whole rest, so a frame line that
        // ends right after its number still counts.
        number = number.substr(0, number.find(','));
        if (!is_python_file_name(file) || !is_u32_text(number)) return std::nullopt;
        return std::string(file) + ":" + std::string(number);
    }
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        const std::string_view name = line.substr(0, colon);
        if (is_exception_name(name)) return std::string(name);
        // A line with a colon is settled here, so the fixed line below is compared only with lines
        // that have none.
        return std::nullopt;
    }
    if (line == ticket_refused_line) return std::string(line);
    return std::nullopt;
}

std::optional<std::string> read_log_tail(const fs::path& log_file) {
    auto log = platform::open_regular_file(log_file, O_RDONLY, platform::Links::follow);
    if (!log) return std::nullopt;
    const auto size = static_cast<std::uintmax_t>(log->info.st_size);
    // A log of 20000 bytes is read from offset 3616; one of 16384 bytes or fewer is read from its
    // start. The first line of the tail may therefore be a fragment.
    const off_t start = size > kDigestTailBytes ? static_cast<off_t>(size - kDigestTailBytes) : 0;
    if (::lseek(log->fd.get(), start, SEEK_SET) < 0) return std::nullopt;
    auto tail = platform::read_to_end(log->fd.get(), kDigestTailBytes);
    if (!tail) return std::nullopt;
    return std::move(*tail);
}

}  // namespace

void sanitize_child_env(platform::Command& command, const fs::path& dir) {
    // Clears everything set on the command so far, so any variable the child needs besides these
    // must be set after this call.
    command.env_clear();
    const std::string folder = dir.string();
    command.env_set("HOME", folder);
    if (auto root = valid_env_text("SystemRoot")) command.env_set("SystemRoot", *root);
    if (auto windir = valid_env_text("WINDIR")) command.env_set("WINDIR", *windir);
    // PATH is given only where SystemRoot is set; elsewhere the child gets none from here.
    if (const char* root = std::getenv("SystemRoot")) command.env_set("PATH", (fs::path(root) / "System32").string());
    for (const char* name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP"}) command.env_set(name, folder);
}

std::expected<std::string, std::string> random_hex_token() { return platform::random_hex(32); }

// launch_backend calls the lambda with a port and gets back the command to start. Of a launch
// failure only the text is passed on.
std::expected<StartedBackend, std::string> start_selfcheck_backend(const fs::path& home, const fs::path& web,
                                                                   const fs::path& log_file, std::string_view token,
                                                                   const fs::path& runtime, std::string_view version,
                                                                   const fs::path& profile_dir,
                                                                   const HealthWait& wait) {
    auto started = launch_backend(
        home, web, log_file, token,
        [&](std::uint16_t port) {
            platform::Command command = build_backend_command(runtime, std::nullopt, home, web, port, token, version);
            // The order matters: this wipes the command's environment, so the backend's own
            // variables and the three QUILLMAR ones below have to follow it.
            sanitize_child_env(command, profile_dir);
            apply_backend_env(command, std::nullopt, home, web, token);
            command.env_set("QUILLMAR_BUNDLED_DESKTOP", "1");
            command.env_set("QUILLMAR_BUNDLED_DESKTOP_VERSION", std::string(version));
            command.env_set("QUILLMAR_TURN_DIGEST", "0");
            return command;
        },
        wait);
    if (!started) return std::unexpected(std::move(started.error().text));
    return std::move(*started);
}

// Probes a running backend in a fixed order and stops at the first failure. It expects a fresh
// profile whose setup marker names owner_name; on a profile already set up further, the setup step
// would no longer match.
std::expected<void, std::string> check_selfcheck_backend(std::uint16_t port, std::string_view version,
                                                         std::string_view token, std::string_view owner_name) {
    auto instance = backend_simple_request(port, "GET", "/api/instance", std::nullopt);
    if (!instance) return std::unexpected(instance.error());
    // The body is parsed before the status is judged, so a reply that is not JSON is reported as
    // invalid and not as a version mismatch.
    auto instance_json = records::read_generic(instance->body);
    if (!instance_json) return std::unexpected(std::string(instance_reply_invalid));
    if (instance->status != 200 || !is_string_equal(instance_json->find("version"), version))
        return std::unexpected(std::string(bundled_version_mismatch));

    auto me = backend_simple_request(port, "GET", "/api/app/me", token);
    if (!me) return std::unexpected(me.error());
    auto me_json = records::read_generic(me->body);
    if (!me_json) return std::unexpected(std::string(account_reply_invalid));

    // The same endpoint without the token must answer 401; the successful request above alone
    // would not show that the token is required.
    auto anonymous = backend_simple_request(port, "GET", "/api/app/me", std::nullopt);
    if (!anonymous) return std::unexpected(anonymous.error());
    if (anonymous->status != 401) return std::unexpected(std::string(selfcheck_probe_failed));

    const records::Value* email = member(*me_json, {"user", "email"});
    if (me->status != 200 || !is_string_equal(member(*me_json, {"desktopSetup", "step"}), "purpose") ||
        !is_string_equal(member(*me_json, {"user", "name"}), owner_name) || !is_string_equal(email, ""))
        return std::unexpected(std::string(selfcheck_probe_failed));

    auto onboarding = backend_simple_request(port, "GET", "/onboarding", std::nullopt);
    if (!onboarding) return std::unexpected(onboarding.error());
    if (onboarding->status != 200) return std::unexpected(std::string(selfcheck_probe_failed));

    // The token is needed only to obtain the handover path. Redeeming sends none, so the path by
    // itself must be enough to earn the 303 redirect.
    auto handover = request_auth_handover(port, token);
    if (!handover) return std::unexpected(handover.error());
    auto redeemed = backend_simple_request(port, "GET", handover->path(), std::nullopt);
    if (!redeemed) return std::unexpected(redeemed.error());
    if (redeemed->status != 303) return std::unexpected(std::string(login_handover_failed));
    return {};
}

std::vector<std::string> backend_log_digest_entries(std::string_view log_tail) {
    // Only ASCII names and one fixed line become entries, so bytes that are
    // not UTF-8 (a sequence cut at the start of the tail) never reach them.
    std::deque<std::string> entries;
    while (!log_tail.empty()) {
        const auto end = log_tail.find('\n');
        std::string_view line = log_tail.substr(0, end);
        // The last line may lack a line feed; then the whole remainder is removed, which ends the
        // loop.
        log_tail.remove_prefix(end == std::string_view::npos ? log_tail.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto entry = digest_entry(platform::trim_white_space(line))) {
            entries.push_back(std::move(*entry));
            // Dropping from the front keeps the newest entries: when a thirteenth arrives, the
            // first goes. In a traceback the last lines are nearest to the failure.
            if (entries.size() > kDigestMaxEntries) entries.pop_front();
        }
    }
    return {entries.begin(), entries.end()};
}

// None both when the log cannot be read and when no line in its tail is recognised, so the caller
// prints no empty heading.
std::optional<std::string> backend_log_digest(const fs::path& log_file) {
    auto tail = read_log_tail(log_file);
    if (!tail) return std::nullopt;
    const auto entries = backend_log_digest_entries(*tail);
    if (entries.empty()) return std::nullopt;
    std::string text(log_digest_head);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += " -> ";
        text += entries[i];
    }
    return text;
}

// Creates, uses and removes one profile folder per call.
std::expected<void, std::string> run_install_selfcheck(const fs::path& resource_dir, std::string_view version) {
    const fs::path runtime = installed_runtime_path(resource_dir);
    auto suffix = platform::random_hex(32);
    if (!suffix) return std::unexpected(suffix.error());
    // The process id and the random suffix keep runs at the same time from sharing a folder, which
    // matters because the folder is deleted at the end.
    const fs::path profile =
        platform::temp_dir() / ("quillmar-installed-check-" + std::to_string(::getpid()) + "-" + *suffix);
    const places::HomeLayout layout{profile};
    const fs::path log_file = layout.log();

    // The steps sit in a lambda so that every early return still reaches the digest and the
    // removal below.
    auto run = [&]() -> std::expected<void, std::string> {
        // Written before the backend starts, because the account check later expects the backend
        // to report this owner name.
        if (auto marker = places::write_setup_marker(profile, true, std::string(selfcheck_owner_name)); !marker)
            return std::unexpected(marker.error());
        if (auto capabilities = probe_model_capabilities(runtime, profile); !capabilities) return capabilities;
        auto token = random_hex_token();
        if (!token) return std::unexpected(token.error());
        auto started = start_selfcheck_backend(layout.home(), resource_dir / "web", log_file, *token, runtime,
                                               version, profile);
        if (!started) return std::unexpected(started.error());
        // Returning drops the child's handle, which kills and reaps the backend.
        return check_selfcheck_backend(started->port, version, *token, selfcheck_owner_name);
    };
    auto outcome = run();
    if (!outcome) {
        // Has to run before remove_all, since the log's path comes from the profile's layout. If
        // the failure came before the backend wrote a log, nothing is printed.
        if (auto digest = backend_log_digest(log_file)) std::fprintf(stderr, "%s\n", digest->c_str());
    }
    std::error_code ec;
    // The error_code overload does not throw on a file system error, and ec is not consulted, so a
    // failed removal leaves the outcome as it was.
    fs::remove_all(profile, ec);
    return outcome;
}

}  // namespace qm::backend
