/*
 * Finds the user's folders from environment variables, with the passwd entry and fixed names below
 * the home folder as fallbacks. The lookups take an EnvLookup rather than reading the environment
 * themselves; process_env is the one backed by the real environment. The app_ variants add the
 * program's folder name to a base folder, and an error in finding the base passes through
 * unchanged. The folders are only named here, not created.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/env_file.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/platform_texts.h"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

// A variable that names an absolute path; base-directory variables holding a
// relative path are to be ignored.
std::optional<fs::path> absolute_var(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return fs::path(*value);
}

// The home folder is looked up only when the variable is of no use, so a valid XDG variable works
// even where no home can be found.
std::expected<fs::path, std::string> xdg_dir(const EnvLookup& env, std::string_view name,
                                             std::string_view fallback_below_home) {
    if (auto dir = absolute_var(env, name)) return *dir;
    auto home = home_dir(env);
    if (!home) return home;
    return *home / fallback_below_home;
}

std::expected<fs::path, std::string> below(std::expected<fs::path, std::string> base) {
    if (!base) return base;
    return *base / app_folder_name;
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: "$HOME/Downloads" or an absolute path.
std::optional<fs::path> configured_downloads(const fs::path& config, const fs::path& home) {
    // A file that is missing, unreadable or over 64 KiB counts as no setting, and the caller falls
    // back to its default.
    auto text = read_file(config / "user-dirs.dirs", 64 * 1024);
    if (!text) return std::nullopt;
    // Overwritten by each usable entry, so the last one wins; a later value of another form, such
    // as a relative path, leaves the earlier one in place.
    std::optional<fs::path> found;
    for (const auto& entry : env_file_entries(*text)) {
        if (entry.key != "XDG_DOWNLOAD_DIR") continue;
        const std::string_view value = entry.value;
        if (value == "$HOME")
            found = home;
        else if (value.starts_with("$HOME/"))
            found = home / value.substr(6);
        else if (value.starts_with("/"))
            found = fs::path(value);
    }
    return found;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    // getenv needs a closing NUL, which a string_view does not promise.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::expected<fs::path, std::string> home_dir(const EnvLookup& env) {
    if (auto home = absolute_var(env, "HOME")) return *home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
    // pw_dir points into buffer, and the path copies it before the buffer goes.
    if (rc == 0 && result && result->pw_dir && result->pw_dir[0] == '/') return fs::path(result->pw_dir);
    return std::unexpected(std::string(home_dir_unknown));
}

std::expected<fs::path, std::string> config_dir(const EnvLookup& env) {
    return xdg_dir(env, "XDG_CONFIG_HOME", ".config");
}

std::expected<fs::path, std::string> data_dir(const EnvLookup& env) {
    return xdg_dir(env, "XDG_DATA_HOME", ".local/share");
}

std::expected<fs::path, std::string> local_data_dir(const EnvLookup& env) { return data_dir(env); }

// The variable comes first, then the entry in user-dirs.dirs, then Downloads below home. A failure
// to find the config folder only skips the middle step.
std::expected<fs::path, std::string> downloads_dir(const EnvLookup& env) {
    if (auto dir = absolute_var(env, "XDG_DOWNLOAD_DIR")) return *dir;
    auto home = home_dir(env);
    if (!home) return home;
    if (auto config = config_dir(env)) {
        if (auto configured = configured_downloads(*config, *home)) return *configured;
    }
    return *home / "Downloads";
}

fs::path temp_dir(const EnvLookup& env) {
    if (auto dir = absolute_var(env, "TMPDIR")) return *dir;
    return "/tmp";
}

std::expected<fs::path, std::string> resource_dir() {
    std::error_code error;
    // The kernel's link names the running file whatever the command line said. If that file was
    // deleted meanwhile, the link's text ends in " (deleted)", which goes away with the file name
    // when the parent is taken.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(os_error_text(error.value()));
    return executable.parent_path();
}

std::expected<fs::path, std::string> app_config_dir(const EnvLookup& env) { return below(config_dir(env)); }
std::expected<fs::path, std::string> app_data_dir(const EnvLookup& env) { return below(data_dir(env)); }
std::expected<fs::path, std::string> app_local_data_dir(const EnvLookup& env) { return below(local_data_dir(env)); }

}  // namespace qm::platform
