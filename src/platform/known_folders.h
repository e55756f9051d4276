#pragma once
// The user's folders (XDG base directories) and the application's own folders.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

// Looks an environment variable up; the folder functions take one so that a
// test can answer for the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
std::optional<std::string> process_env(std::string_view name);

// The application's folder below each base folder. The same text under every
// identifier, so the public and the development build share their state.
inline constexpr std::string_view app_folder_name = "com.pelda.quillmar/desktop-home";

// $HOME, else the user's entry in the password database.
std::expected<std::filesystem::path, std::string> home_dir(const EnvLookup& env = process_env);
// $XDG_CONFIG_HOME, else ~/.config.
std::expected<std::filesystem::path, std::string> config_dir(const EnvLookup& env = process_env);
// $XDG_DATA_HOME, else ~/.local/share.
std::expected<std::filesystem::path, std::string> data_dir(const EnvLookup& env = process_env);
// The same as data_dir: there is no separate local (non-roaming) data on this system.
std::expected<std::filesystem::path, std::string> local_data_dir(const EnvLookup& env = process_env);
// $XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR of <config>/user-dirs.dirs, else ~/Downloads.
std::expected<std::filesystem::path, std::string> downloads_dir(const EnvLookup& env = process_env);
// $TMPDIR, else /tmp.
std::filesystem::path temp_dir(const EnvLookup& env = process_env);
// The folder holding the running executable (its installed resources sit beside it).
std::expected<std::filesystem::path, std::string> resource_dir();

// <config>/com.pelda.quillmar/desktop-home: servers.json, local-server.json, backend.json.
std::expected<std::filesystem::path, std::string> app_config_dir(const EnvLookup& env = process_env);
// <data>/com.pelda.quillmar/desktop-home: the home, owner key, logs, model settings.
std::expected<std::filesystem::path, std::string> app_data_dir(const EnvLookup& env = process_env);
// <local data>/com.pelda.quillmar/desktop-home: update rollout credentials.
std::expected<std::filesystem::path, std::string> app_local_data_dir(const EnvLookup& env = process_env);

}  // namespace qm::platform
