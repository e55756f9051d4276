#pragma once
// model.env as every reader of this program takes it: which file holds the
// model settings the local backend gets (model.env in the data folder once it
// has been saved there, else the env_file that a developer's backend.json
// names), how much of it is read, and which of its values reach the backend.
// The launch, the model settings window and the diagnostics all read it here,
// so what the window shows as set is what the backend is given.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::backend {

namespace fs = std::filesystem;

inline constexpr const char* model_env_file_name = "model.env";

// A saved file holds at most twenty profiles, each with a key of up to
// 16 KiB and an address of up to 2 KiB, each possibly doubled by escaping:
// about 750 KiB. A save never writes more than this, and no reader reads more.
inline constexpr std::size_t model_env_max_bytes = 1024 * 1024;

// <data>/model.env when it is a regular file; otherwise the env_file of
// <config>/backend.json (read_backend_json) when it is absolute and a regular
// file; otherwise none.
std::optional<fs::path> model_env_path(const fs::path& config_dir, const fs::path& data_dir);

// The whole file as UTF-8 text of at most model_env_max_bytes; none when it
// is missing, not a regular file, unreadable, larger or not UTF-8.
std::optional<std::string> read_model_env(const fs::path& file);

// Only the model settings pass: keys longer than 6 characters that begin with
// OPENAI_, QUILLMAR_MODEL or QUILLMAR_LLM_, and the four fixed model keys.
bool is_model_settings_key(std::string_view key);
std::vector<std::pair<std::string, std::string>> collect_env_file_pairs(std::string_view env_file_text);

// Whether UTF-8 text holds a control character, U+2028 or U+2029: every
// character some reader of model.env may take for the end of a line.
bool has_control_or_line_separator(std::string_view text);

// Whether a model setting from the file goes to the backend: a setting is one
// line, so its value holds no control character, U+2028 or U+2029; only the
// custom headers, one header a line, hold line feeds (a carriage return
// before one too).
bool may_reach_backend(std::string_view key, std::string_view value);

struct ModelSetting {
    std::string value;            // as the file has it
    bool reaches_backend = false;  // may_reach_backend
    friend bool operator==(const ModelSetting&, const ModelSetting&) = default;
};

// Each model key of the file once, the last line that names it deciding,
// also when that line's value does not reach the backend.
using ModelSettings = std::map<std::string, ModelSetting, std::less<>>;
ModelSettings model_settings_of(std::string_view env_file_text);

}  // namespace qm::backend
