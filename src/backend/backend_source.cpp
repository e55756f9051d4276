/*
 * Decides which backend program a start uses. The runtime among the resources is tried first, and
 * backend.json is read only when that one is not runnable, so a bad backend.json cannot disturb an
 * installation that has its runtime. The answer has three shapes: a source, an empty optional when
 * there is nothing to run, and a refusal text when backend.json was read but is not usable.
 */
#include "backend/backend_source.h"

#include <system_error>

#include "backend/backend_texts.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qm::backend {

namespace {

// A developer's backend.json is a few lines; anything far larger is not one.
constexpr std::size_t backend_json_cap = 1024 * 1024;

// The missing key is refused first because the path is built from the value. An empty string
// counts as given, yet is refused as not absolute, since an empty path has no root.
std::expected<fs::path, std::string> require_absolute_path(const std::optional<std::string>& value,
                                                           std::string_view key) {
    if (!value) return std::unexpected(std::string(backend_json_missing) + std::string(key));
    fs::path path(*value);
    if (!path.is_absolute()) return std::unexpected(std::string(backend_json_relative_head) + std::string(key) +
                                                   std::string(backend_json_relative_tail));
    return path;
}

}  // namespace

fs::path installed_runtime_path(const fs::path& resource_dir) {
    return resource_dir / "runtime" / "peldacode-runtime.exe";
}

std::optional<BackendJson> read_backend_json(const fs::path& config_dir) {
    auto text = platform::read_file(config_dir / "backend.json", backend_json_cap);
    if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
    return records::parse_backend_json(*text);
}

std::expected<DevBackendConfig, std::string> dev_backend_config(const BackendJson& json) {
    DevBackendConfig config;
    // An env_file left out is no error and leaves the field at its default.
    if (json.env_file) {
        auto env_file = require_absolute_path(json.env_file, "env_file");
        if (!env_file) return std::unexpected(env_file.error());
        config.env_file = std::move(*env_file);
    }
    auto python = require_absolute_path(json.python, "python");
    if (!python) return std::unexpected(python.error());
    auto source = require_absolute_path(json.source, "source");
    if (!source) return std::unexpected(source.error());
    config.python = std::move(*python);
    config.source = std::move(*source);
    return config;
}

std::expected<DevBackendConfig, std::string> read_dev_backend_config(std::string_view json_text) {
    return dev_backend_config(records::parse_backend_json(json_text));
}

RuntimeInstall installed_runtime(const fs::path& resource_dir) {
    RuntimeInstall found{.executable = installed_runtime_path(resource_dir)};
    std::error_code ec;
    // The status is that of the entry itself, so a link, even a dangling one, gives named true and
    // runnable false. If the query fails, both stay false.
    const auto status = fs::symlink_status(found.executable, ec);
    found.named = !ec && fs::exists(status);
    found.runnable = found.named && fs::is_regular_file(status);
    return found;
}

std::expected<std::optional<BackendSource>, std::string> find_backend_source(const fs::path& resource_dir,
                                                                             const fs::path& config_dir) {
    if (auto runtime = installed_runtime(resource_dir); runtime.runnable)
        return BackendSource(InstalledRuntime{std::move(runtime.executable)});
    const auto json = read_backend_json(config_dir);
    // This is a success holding an empty optional, so a caller tests twice: for a refusal, then
    // for a source.
    if (!json) return std::nullopt;
    auto dev = dev_backend_config(*json);
    if (!dev) return std::unexpected(std::move(dev).error());
    return BackendSource(std::move(*dev));
}

}  // namespace qm::backend
