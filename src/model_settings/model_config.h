#pragma once
// model.env as the local backend and the model settings window see it: one
// profiles header line, a comment to every env-file reader, holding all
// profiles but the default one as compact JSON, then KEY="value" lines sorted
// by key, which hold the default profile and the other model keys the
// backend reads.
//
//   # Quillmar model profiles: {"version":1,"default_id":"a","additional":[...]}
//   DEFAULT_MODEL="gpt-x"
//   OPENAI_API_BASE="https://api.openai.com/v1"
//   OPENAI_API_KEY="sk-..."
//
// The file holds API keys: nothing read from it ever goes into a log line or
// an error text.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model_settings/model_settings_texts.h"
#include "records/model_records.h"

namespace qm::model_settings {

namespace fs = std::filesystem;
using records::Profile;

using records::profiles_header_prefix;
// Where a key without an address goes: the public OpenAI API, version 1.
inline constexpr std::string_view default_base_url = "https://api.openai.com/v1";
// The id a profile rebuilt from a file without a profiles header gets.
inline constexpr std::string_view existing_profile_id = "existing";
inline constexpr std::size_t max_profiles = 20;

// The model keys of the file, each once, in ascending byte order.
using KeyMap = std::map<std::string, std::string, std::less<>>;

// The profiles hold only values the backend is given (backend::model_settings_of):
// a field whose line it is not given reads as not set. The keys hold every
// model key line as written, which a save carries over.
struct ModelConfig {
    std::vector<Profile> profiles;  // the default profile first; may be empty
    KeyMap keys;
};

// Empty once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view text);

// 1 to 64 bytes, each one of A-Z, a-z, 0-9, "-" and "_".
bool is_profile_id(std::string_view id);

// Every id passes is_profile_id, none repeats, there are at most 20, and the
// default id is one of them.
bool check_profile_ids(std::span<const Profile> profiles, std::string_view default_id);

// The profiles and model keys of a file's content. `env_base` is the
// process's OPENAI_API_BASE, which only a file without a profiles header and
// with a key but no address of its own falls back on.
std::expected<ModelConfig, std::string> parse_model_config(std::string_view content,
                                                           const std::optional<std::string>& env_base);

// Reads the file model_env_path found (none: as an empty file). Failures are
// "无法读取模型配置。" (missing, unreadable, not UTF-8) and the saved-profiles text.
std::expected<ModelConfig, std::string> read_model_config(const std::optional<fs::path>& path);

// A value as it stands between the double quotes of a key line: each
// backslash, double quote and dollar sign behind a backslash.
std::string escape_env_value(std::string_view value);

// The whole file: the profiles header (version 1, the default id, the other
// profiles in order) and one line per key.
std::string model_env_text(std::string_view default_id, std::span<const Profile> additional, const KeyMap& keys);

}  // namespace qm::model_settings
