/*
 * Builds one text from the status, a search for the tools and the end of the backend's log. The
 * log takes a fixed path: its last part is read, emptied if it is not valid UTF-8, cut to the last
 * lines, then cleaned of the secrets gathered from the owner key file, the backend's launch state
 * and model.env. A log that cannot be read gives an empty tail and the text is still made; the one
 * error returned is that of the application's folders.
 */
#include "shell/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "backend/backend_state.h"
#include "backend/model_env.h"
#include "places/home_layout.h"
#include "places/state_files.h"
#include "places/tool_search.h"
#include "platform/env_file.h"
#include "platform/files.h"
#include "platform/text.h"
#include "records/json_writer.h"
#include "records/model_records.h"
#include "redaction/log_redaction.h"
#include "shell/local_server_status.h"
#include "shell/shell_texts.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

// Forty lines of a log are far shorter than this; a long log is read from here.
constexpr std::size_t log_end_bytes = 1024 * 1024;

// An empty `found` means the tool is missing, and only then are `purpose` and `hint` used.
struct Tool {
    std::optional<fs::path> found;
    std::string_view label;
    std::string_view purpose;
    std::string_view hint;
};

// The error_code overload makes a missing or unreachable path answer false instead of throwing.
bool is_file_followed(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}
bool is_folder_followed(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The browser the agents drive: the one the user named, else the first of
// the usual Chromium-like browsers on the search path.
std::optional<fs::path> find_browser(const places::ToolFolders& folders) {
    // A named path that is empty, not valid UTF-8 or not a file is no error: the search goes on as
    // if none were named.
    if (const char* value = std::getenv("QUILLMAR_BROWSER_PATH")) {
        const std::string text(value);
        if (platform::is_valid_utf8(text) && !text.empty() && is_file_followed(text)) return fs::path(text);
    }
    // A command on the search path wins over an application bundle, and the first hit in each list
    // ends the search.
    for (const char* command : {"chromium", "google-chrome", "microsoft-edge", "brave-browser"})
        if (auto found = places::tool_search_path(command, folders)) return found;
    for (const char* candidate : {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                                  "/Applications/Chromium.app/Contents/MacOS/Chromium",
                                  "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                                  "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser"}) {
        if (is_file_followed(candidate)) return fs::path(candidate);
    }
    return std::nullopt;
}

std::optional<fs::path> find_tailscale(const places::ToolFolders& folders) {
    if (auto found = places::tool_search_path("tailscale", folders)) return found;
    // An application bundle is a folder, so a file test would miss it.
    if (is_folder_followed("/Applications/Tailscale.app")) return fs::path("/Applications/Tailscale.app");
    return std::nullopt;
}

std::string tool_line(const Tool& tool) {
    if (tool.found) return tool_found_line(tool.label, tool.found->string());
    return tool_missing_line(tool.label, tool.purpose, tool.hint);
}

// Matches anywhere in the name and in either case: "my_api_key" becomes "MY_API_KEY", which holds
// KEY. KEYBOARD matches too, which only hides more.
bool is_secret_name(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* word : {"KEY", "TOKEN", "SECRET", "PASSWORD"})
        if (upper.find(word) != std::string::npos) return true;
    return false;
}

std::string base64(std::string_view bytes, int variant) {
    // The length counts the closing NUL: 3 bytes need 5 characters, of which 4 are text. The
    // resize below drops the NUL, which would otherwise be part of the value searched for.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    text.resize(std::strlen(text.c_str()));
    return text;
}

void add_profile_secrets(const records::Profile& profile, std::vector<std::string>& secrets) {
    secrets.push_back(profile.api_key);
    if (profile.custom_headers)
        for (auto& value : redaction::custom_header_secrets(*profile.custom_headers)) secrets.push_back(std::move(value));
}

// What the backend may echo in its log that this program holds: the owner
// key, the unused launch ticket, and from model.env every profile's key and
// custom header values and the values of secret-looking settings.
std::vector<std::string> known_secrets(const framework::App& app, const fs::path& state_dir, const fs::path& data_dir) {
    std::vector<std::string> secrets;
    if (auto key = platform::read_file(places::HomeLayout{data_dir}.owner_key(), 64 * 1024)) {
        const std::string_view owner_key = platform::trim_white_space(*key);
        secrets.emplace_back(owner_key);
        // Clients may pass the key on in base64, of its text or of the bytes
        // it spells; without padding it is found whether the padding was
        // written or not.
        secrets.push_back(base64(owner_key, sodium_base64_VARIANT_ORIGINAL_NO_PADDING));
        // Two hex digits spell one byte, so 64 digits need 32. A key that is not hex throughout
        // adds no byte forms.
        std::string bytes(owner_key.size() / 2, '\0');
        std::size_t length = 0;
        if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), owner_key.data(),
                           owner_key.size(), nullptr, &length, nullptr) == 0 &&
            length * 2 == owner_key.size()) {
            bytes.resize(length);
            secrets.push_back(base64(bytes, sodium_base64_VARIANT_ORIGINAL_NO_PADDING));
            secrets.push_back(base64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING));
        }
    }
    // The ticket is copied under the lock; a poisoned lock, no launch or no ticket adds nothing.
    if (auto* backend = app.try_state<backend::Backend>()) {
        auto launch = backend->launch.lock();
        if (!launch.poisoned() && launch->has_value() && (*launch)->ticket) secrets.push_back(*(*launch)->ticket);
    }
    const auto model_env = backend::model_env_path(state_dir, data_dir);
    if (!model_env) return secrets;
    const auto text = backend::read_model_env(*model_env);
    if (!text) return secrets;
    for (auto& entry : platform::env_file_entries(*text)) {
        if (entry.key == "OPENAI_CUSTOM_HEADERS") {
            for (auto& value : redaction::custom_header_secrets(entry.value)) secrets.push_back(std::move(value));
        } else if (is_secret_name(entry.key)) {
            secrets.push_back(std::move(entry.value));
        }
    }
    // Every profile but the default one lives in the header line only. A line
    // ends as the model settings reader ends it, at a carriage return too.
    for (std::size_t at = 0; at < text->size();) {
        // Without a further line end, `end` is the text's size and the step past it ends the loop.
        // In "a\r\nb" the lines end at 1, 2 and 4: the pair gives an empty line between, which
        // holds no header.
        const std::size_t end = std::min(text->find_first_of("\r\n", at), text->size());
        const std::string_view line = std::string_view(*text).substr(at, end - at);
        if (line.starts_with(records::profiles_header_prefix)) {
            if (auto stored = records::parse_stored_profiles(line.substr(records::profiles_header_prefix.size())))
                for (const auto& profile : stored->additional) add_profile_secrets(profile, secrets);
        }
        at = end + 1;
    }
    return secrets;
}

// The end of the log; a line cut by where the read starts is dropped.
std::string read_log_end(const fs::path& file) {
    auto log = platform::open_regular_file(file, O_RDONLY, platform::Links::follow);
    if (!log) return {};
    const auto size = static_cast<std::size_t>(log->info.st_size);
    // A log of 1048676 bytes is read from byte 100, one of 1048576 or fewer from its beginning.
    const std::size_t start = size > log_end_bytes ? size - log_end_bytes : 0;
    if (start > 0 && ::lseek(log->fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return {};
    auto text = platform::read_to_end(log->fd.get(), log_end_bytes);
    if (!text) return {};
    // The start may fall inside a multi-byte character. Going on after the first line break
    // removes that piece, which would otherwise fail the UTF-8 check and empty the whole log.
    if (start > 0) text->erase(0, std::min(text->size(), text->find('\n') + 1));
    return std::move(*text);
}

}  // namespace

std::string last_lines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    // The views point into `text`, and nothing is copied before the join. "a\r\nb\n" gives "a" and
    // "b": after the last break the rest is empty and the loop ends.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    // Compared first because the sizes are unsigned and 3 - 40 would wrap. With 55 lines and a
    // count of 40, `first` is 15.
    const std::size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out.append(lines[i]);
    }
    return out;
}

std::string tool_lines(const places::ToolFolders& folders) {
    // The searches run while the array is filled, and its order is the order of the lines.
    const Tool tools[] = {
        {find_browser(folders), browser_label, browser_purpose, browser_hint},
        {places::tool_search_path("git", folders), "git", git_purpose, git_hint},
        {places::tool_search_path("claude", folders), "Claude Code", claude_purpose, claude_hint},
        {places::tool_search_path("opencode", folders), "OpenCode", opencode_purpose, opencode_hint},
        {find_tailscale(folders), "Tailscale", tailscale_purpose, tailscale_hint},
    };
    std::string out;
    for (const Tool& tool : tools) {
        if (!out.empty()) out += '\n';
        out += tool_line(tool);
    }
    return out;
}

std::expected<std::string, std::string> collect_local_server_diagnostics(const framework::App& app) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    std::optional<fs::path> home;
    // HOME may be unset, and a path must not be made from a null pointer.
    if (const char* value = std::getenv("HOME")) home = fs::path(value);

    std::string log = read_log_end(places::HomeLayout{dirs->data}.log());
    if (!platform::is_valid_utf8(log)) log.clear();
    // Cut first, so that only the lines shown are searched for secrets.
    const std::string tail = redaction::redact_secrets(last_lines(log, log_tail_lines), known_secrets(app, dirs->state, dirs->data));

    const LocalServerStatus status = build_local_server_status(app);
    const auto& package = app.config().package;
    return diagnostics_text(package.name + " " + package.version_text, records::to_json_text(status),
                            tool_lines(places::tool_folders_from_environment(home)), tail);
}

}  // namespace qm::shell
