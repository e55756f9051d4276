/*
 * Turns a settings file into a map of model settings, each marked with whether the backend may
 * receive it. A caller first picks the file, then reads it, then parses the text; the steps share
 * no state, so the parsing also works on text that never came from disk. Parsing filters by key
 * before judging values, so a refused value still appears in the map, only unmarked.
 */
#include "backend/model_env.h"

#include <system_error>

#include "backend/backend_source.h"
#include "platform/env_file.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qm::backend {

namespace {

// The error_code overload keeps a missing or unreachable path from throwing; it simply counts as
// no file.
bool is_regular_file_at(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool has_line_separator(std::string_view text) {
    return text.find("\u2028") != std::string_view::npos || text.find("\u2029") != std::string_view::npos;
}

}  // namespace

std::optional<fs::path> model_env_path(const fs::path& config_dir, const fs::path& data_dir) {
    const fs::path saved = data_dir / model_env_file_name;
    if (is_regular_file_at(saved)) return saved;
    // Every problem with backend.json just means there is no file.
    const auto json = read_backend_json(config_dir);
    if (!json || !json->env_file) return std::nullopt;
    const fs::path env_file(*json->env_file);
    // A relative path would depend on the working directory of the process, so it is refused and
    // not resolved.
    if (!env_file.is_absolute() || !is_regular_file_at(env_file)) return std::nullopt;
    return env_file;
}

std::optional<std::string> read_model_env(const fs::path& file) {
    auto text = platform::read_file(file, model_env_max_bytes);
    if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

bool is_model_settings_key(std::string_view key) {
    if (key.size() <= 6) return false;
    return key.starts_with("OPENAI_") || key.starts_with("QUILLMAR_MODEL") || key.starts_with("QUILLMAR_LLM_") ||
           key == "LLM_MODEL_BALANCED" || key == "LLM_MODEL_POWERFUL" || key == "LLM_MODEL_CHEAP" ||
           key == "DEFAULT_MODEL";
}

// Duplicate keys are kept here; model_settings_of settles them.
std::vector<std::pair<std::string, std::string>> collect_env_file_pairs(std::string_view env_file_text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& entry : platform::env_file_entries(env_file_text))
        if (is_model_settings_key(entry.key)) pairs.emplace_back(std::move(entry.key), std::move(entry.value));
    return pairs;
}

bool has_control_or_line_separator(std::string_view text) {
    return platform::has_control_character(text) || has_line_separator(text);
}

// For the custom headers the permitted line ends are taken out and the rest is judged like any
// other value: "A: 1\r\nB: 2" leaves "A: 1B: 2" and passes, while "A\rB" keeps its carriage return
// and fails.
bool may_reach_backend(std::string_view key, std::string_view value) {
    if (key != "OPENAI_CUSTOM_HEADERS") return !has_control_or_line_separator(value);
    std::string others;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\n' || (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n')) continue;
        others.push_back(value[i]);
    }
    return !has_control_or_line_separator(others);
}

ModelSettings model_settings_of(std::string_view env_file_text) {
    ModelSettings settings;
    for (auto& [key, value] : collect_env_file_pairs(env_file_text)) {
        // Judged before the next line moves key and value away.
        const bool reaches = may_reach_backend(key, value);
        settings.insert_or_assign(std::move(key), ModelSetting{std::move(value), reaches});
    }
    return settings;
}

}  // namespace qm::backend
