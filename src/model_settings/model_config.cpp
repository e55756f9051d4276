#include "model_settings/model_config.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "backend/model_env.h"
#include "platform/text.h"

namespace qm::model_settings {

namespace {

using backend::ModelSettings;

// The value the backend is given for a key; none when the file does not
// name it or names it with a value the backend is not given.
std::optional<std::string> given(const ModelSettings& settings, std::string_view key) {
    const auto it = settings.find(key);
    if (it == settings.end() || !it->second.reaches_backend) return std::nullopt;
    return it->second.value;
}

// The custom headers are never shown; they stay as the file has them, so
// that a save carries them over, or refuses to write them, but never drops
// them unseen.
std::optional<std::string> as_written(const ModelSettings& settings, std::string_view key) {
    const auto it = settings.find(key);
    if (it == settings.end()) return std::nullopt;
    return it->second.value;
}

// A stored profile shows only what a key line holding it would give the
// backend; anything else reads as not set, as the save would refuse it.
Profile as_given(Profile profile) {
    for (auto [key, field] : {std::pair{"OPENAI_API_BASE", &profile.base_url}, std::pair{"DEFAULT_MODEL", &profile.model},
                              std::pair{"OPENAI_API_KEY", &profile.api_key}})
        if (!backend::may_reach_backend(key, *field)) field->clear();
    return profile;
}

// The lines of the content, as the environment-file reader ends them: at a
// line feed, a carriage return and line feed, or a carriage return alone.
std::vector<std::string_view> lines_of(std::string_view content) {
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        const auto end = content.find_first_of("\r\n");
        lines.push_back(content.substr(0, end));
        if (end == std::string_view::npos) break;
        content.remove_prefix(content.substr(end).starts_with("\r\n") ? end + 2 : end + 1);
    }
    return lines;
}

constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

bool is_header_line(std::string_view line) { return line.starts_with(profiles_header_prefix); }

std::expected<std::vector<Profile>, std::string> from_header(std::span<const std::string_view> lines,
                                                             std::size_t header, const ModelSettings& settings) {
    const auto saved_profiles_error = [] { return std::unexpected(std::string(saved_profiles_text)); };
    auto stored = records::parse_stored_profiles(lines[header].substr(profiles_header_prefix.size()));
    if (!stored || stored->version != 1) return saved_profiles_error();
    if (std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(header) + 1, lines.end(), is_header_line))
        return saved_profiles_error();
    for (const char* key : {"OPENAI_API_BASE", "DEFAULT_MODEL", "OPENAI_API_KEY"})
        if (!settings.contains(key)) return saved_profiles_error();

    // A line whose value the backend is not given leaves that part unset.
    std::vector<Profile> profiles;
    profiles.reserve(stored->additional.size() + 1);
    profiles.push_back(Profile{stored->default_id, given(settings, "OPENAI_API_BASE").value_or(""),
                               given(settings, "DEFAULT_MODEL").value_or(""),
                               given(settings, "OPENAI_API_KEY").value_or(""),
                               as_written(settings, "OPENAI_CUSTOM_HEADERS")});
    for (auto& profile : stored->additional) profiles.push_back(as_given(std::move(profile)));
    if (!check_profile_ids(profiles, stored->default_id)) return saved_profiles_error();
    return profiles;
}

// A file written by hand: at most one profile, "existing", from its keys.
std::vector<Profile> without_header(const ModelSettings& settings, const std::optional<std::string>& env_base) {
    const std::string api_key = given(settings, "OPENAI_API_KEY").value_or("");
    std::string base_url;
    if (is_blank(api_key)) {
        // No key: the address stands exactly as written, with no fallback.
        base_url = given(settings, "OPENAI_API_BASE").value_or("");
    } else {
        auto named = given(settings, "OPENAI_API_BASE");
        if (!named) named = env_base;
        base_url = named ? std::string(platform::trim_white_space(*named)) : std::string();
        if (base_url.empty()) base_url = default_base_url;
    }
    std::string model;
    for (const char* key : {"DEFAULT_MODEL", "OPENAI_MODEL", "QUILLMAR_MODEL"}) {
        auto value = given(settings, key);
        if (value && !is_blank(*value)) {
            model = std::move(*value);
            break;
        }
    }
    std::vector<Profile> profiles;
    if (!is_blank(base_url) || !is_blank(model) || !is_blank(api_key))
        profiles.push_back(Profile{std::string(existing_profile_id), std::move(base_url), std::move(model), api_key,
                                   as_written(settings, "OPENAI_CUSTOM_HEADERS")});
    return profiles;
}

}  // namespace

bool is_blank(std::string_view text) { return platform::trim_white_space(text).empty(); }

bool is_profile_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool check_profile_ids(std::span<const Profile> profiles, std::string_view default_id) {
    if (profiles.size() > max_profiles) return false;
    std::set<std::string_view> seen;
    for (const Profile& profile : profiles)
        if (!is_profile_id(profile.id) || !seen.insert(profile.id).second) return false;
    return seen.contains(default_id);
}

std::expected<ModelConfig, std::string> parse_model_config(std::string_view content,
                                                           const std::optional<std::string>& env_base) {
    const ModelSettings settings = backend::model_settings_of(content);
    // A byte order mark in front (Windows editors write one) hides nothing:
    // the environment reader skips it too.
    if (content.starts_with(utf8_byte_order_mark)) content.remove_prefix(utf8_byte_order_mark.size());
    const auto lines = lines_of(content);
    const auto header = std::find_if(lines.begin(), lines.end(), is_header_line);
    ModelConfig config;
    if (header != lines.end()) {
        auto profiles = from_header(lines, static_cast<std::size_t>(header - lines.begin()), settings);
        if (!profiles) return std::unexpected(std::move(profiles).error());
        config.profiles = std::move(*profiles);
    } else {
        config.profiles = without_header(settings, env_base);
    }
    for (const auto& [key, setting] : settings) config.keys.emplace(key, setting.value);
    return config;
}

std::expected<ModelConfig, std::string> read_model_config(const std::optional<fs::path>& path) {
    std::string content;
    if (path) {
        auto text = backend::read_model_env(*path);
        if (!text) return std::unexpected(std::string(read_failed_text));
        content = std::move(*text);
    }
    std::optional<std::string> env_base;
    if (const char* value = std::getenv("OPENAI_API_BASE"); value && platform::is_valid_utf8(value))
        env_base = value;
    return parse_model_config(content, env_base);
}

std::string escape_env_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\' || c == '"' || c == '$') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string model_env_text(std::string_view default_id, std::span<const Profile> additional, const KeyMap& keys) {
    records::StoredProfiles stored;
    stored.default_id = default_id;
    stored.additional.assign(additional.begin(), additional.end());
    std::string text(profiles_header_prefix);
    text += records::stored_profiles_to_json(stored);
    text += '\n';
    for (const auto& [key, value] : keys) {
        text += key;
        text += "=\"";
        text += escape_env_value(value);
        text += "\"\n";
    }
    return text;
}

}  // namespace qm::model_settings
