#include "model_settings/model_env.h"

#include <string>
#include <system_error>

#include "backend/backend_http.h"
#include "platform/files.h"

namespace qm::model_settings {

namespace {

bool is_regular_file_at(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// backend.json is a few lines; a larger file is not one.
constexpr std::size_t backend_json_cap = 1024 * 1024;

}  // namespace

std::optional<fs::path> model_env_path(const fs::path& config_dir, const fs::path& data_dir) {
    const fs::path saved = data_dir / model_env_file_name;
    if (is_regular_file_at(saved)) return saved;
    // Every problem with backend.json just means there is no file.
    const auto text = platform::read_file(config_dir / "backend.json", backend_json_cap);
    if (!text) return std::nullopt;
    const auto named = backend::json_string_field(*text, "env_file");
    if (!named) return std::nullopt;
    const fs::path env_file(*named);
    if (!env_file.is_absolute() || !is_regular_file_at(env_file)) return std::nullopt;
    return env_file;
}

}  // namespace qm::model_settings
