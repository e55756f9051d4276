#include "backend/model_env.h"

#include <system_error>

#include "backend/backend_source.h"

namespace qm::backend {

namespace {

bool is_regular_file_at(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::optional<fs::path> model_env_path(const fs::path& config_dir, const fs::path& data_dir) {
    const fs::path saved = data_dir / model_env_file_name;
    if (is_regular_file_at(saved)) return saved;
    // Every problem with backend.json just means there is no file.
    const auto json = read_backend_json(config_dir);
    if (!json || !json->env_file) return std::nullopt;
    const fs::path env_file(*json->env_file);
    if (!env_file.is_absolute() || !is_regular_file_at(env_file)) return std::nullopt;
    return env_file;
}

}  // namespace qm::backend
