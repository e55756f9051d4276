#include "model_settings/save_model_settings.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "model_settings/model_config.h"
#include "backend/model_env.h"
#include "model_settings/model_env_write.h"
#include "model_settings/service_rules.h"
#include "platform/text.h"
#include "bring_up/local_home.h"

namespace qm::model_settings {

namespace fs = std::filesystem;
using records::ModelInput;
using records::ServiceInput;

namespace {

std::unexpected<std::string> refuse_save(std::string_view text) { return std::unexpected(std::string(text)); }

// One service per profile, naming the stored profile of the same id as the
// one whose key it may keep.
std::vector<ServiceInput> services_from_profiles(std::vector<records::ProfileInput> profiles,
                                                 std::span<const Profile> stored) {
    std::vector<ServiceInput> services;
    services.reserve(profiles.size());
    for (auto& p : profiles) {
        ServiceInput service;
        service.credential_profile_id =
            find_profile_by_id(stored, p.id) ? std::optional<std::string>(p.id) : std::nullopt;
        service.base_url = std::move(p.base_url);
        service.api_key = std::move(p.api_key);
        service.clear_key = p.clear_key;
        service.models.push_back({std::move(p.id), std::move(p.model)});
        services.push_back(std::move(service));
    }
    return services;
}

// Every model id is well formed and new, at most 20 of them, and the default is one.
std::expected<void, std::string> check_model_ids(std::span<const ServiceInput> services, std::string_view default_id) {
    std::set<std::string_view> ids;
    for (const auto& service : services)
        for (const auto& model : service.models)
            if (!is_profile_id(model.id) || !ids.insert(model.id).second || ids.size() > max_profiles)
                return refuse_save(model_list_invalid_text);
    if (!ids.contains(default_id)) return refuse_save(choose_default_text);
    return {};
}

// The stored profiles of one service, appended to `out`.
std::expected<void, std::string> service_profiles(ServiceInput& service, std::span<const Profile> stored,
                                                  std::vector<Profile>& out) {
    const std::string base_url(platform::trim_white_space(service.base_url));
    // Any control character or line separator, not only the line breaks: some
    // readers of model.env end a line at U+2028, U+0085, a vertical tab and more.
    if (has_control_or_line_separator(base_url) || has_control_or_line_separator(service.api_key) ||
        base_url.size() > max_base_url_bytes || service.api_key.size() > max_api_key_bytes)
        return refuse_save(line_break_text);
    if (service.models.empty()) return refuse_save(service_without_models_text);
    if (auto url = check_saved_base_url(base_url); !url) return std::unexpected(std::move(url).error());
    const Profile* kept = nullptr;
    if (service.credential_profile_id) {
        if (!find_profile_by_id(stored, *service.credential_profile_id)) return refuse_save(stored_service_changed_text);
        kept = stored_key_allowed(*service.credential_profile_id, base_url, stored);
    }
    auto key = check_service_key(base_url, service.api_key, service.clear_key, kept);
    if (!key) return std::unexpected(std::move(key).error());
    for (auto& model : service.models) {
        const std::string_view name = platform::trim_white_space(model.model);
        if (name.empty() || name.size() > max_model_name_bytes || has_control_or_line_separator(name))
            return refuse_save(line_break_text);
        out.push_back(Profile{std::move(model.id), base_url, std::string(name), *key,
                              kept ? kept->custom_headers : std::nullopt});
    }
    return {};
}

// The model keys the new file carries: the old ones without the retired model
// keys, with the default profile in place.
KeyMap key_lines(KeyMap keys, const Profile& default_profile) {
    keys.erase("OPENAI_MODEL");
    keys.erase("QUILLMAR_MODEL");
    keys.insert_or_assign("OPENAI_API_BASE", default_profile.base_url);
    keys.insert_or_assign("DEFAULT_MODEL", default_profile.model);
    keys.insert_or_assign("OPENAI_API_KEY", default_profile.api_key);
    if (default_profile.custom_headers) {
        keys.insert_or_assign("OPENAI_CUSTOM_HEADERS", *default_profile.custom_headers);
    } else {
        keys.erase("OPENAI_CUSTOM_HEADERS");
    }
    return keys;
}

}  // namespace

SaveLock& model_settings_save_lock() {
    static SaveLock lock;
    return lock;
}

bool same_saved_profiles(const Profile& new_default, std::span<const Profile> new_additional,
                         std::span<const Profile> stored) {
    if (stored.empty() || !(new_default == stored.front())) return false;
    const auto others = stored.subspan(1);
    if (new_additional.size() != others.size()) return false;
    return std::all_of(new_additional.begin(), new_additional.end(), [&](const Profile& profile) {
        return std::find(others.begin(), others.end(), profile) != others.end();
    });
}

std::expected<bool, std::string> store_model_settings(const ModelDirs& dirs, ModelInput input, SaveLock& lock,
                                                      const ModelEnvWriter& write) {
    auto held = lock.lock();
    if (held.poisoned()) return refuse_save(save_unavailable_text);

    const fs::path target = dirs.data / backend::model_env_file_name;
    const std::optional<fs::path> source = backend::model_env_path(dirs.config, dirs.data);
    auto config = read_model_config(source);
    if (!config) return std::unexpected(std::move(config).error());
    const std::vector<Profile>& stored = config->profiles;

    if (input.services.has_value() == input.profiles.has_value()) return refuse_save(model_list_invalid_text);
    std::vector<ServiceInput> services =
        input.services ? std::move(*input.services) : services_from_profiles(std::move(*input.profiles), stored);
    if (auto ids = check_model_ids(services, input.default_id); !ids) return std::unexpected(std::move(ids).error());

    std::vector<Profile> profiles;
    for (auto& service : services)
        if (auto made = service_profiles(service, stored, profiles); !made) return std::unexpected(std::move(made).error());

    const auto chosen = std::find_if(profiles.begin(), profiles.end(),
                                     [&](const Profile& p) { return p.id == input.default_id; });
    Profile default_profile = std::move(*chosen);
    profiles.erase(chosen);

    // A file read from elsewhere (a developer's env_file) is never the one the
    // backend was given after this save, so that always counts as a change.
    const bool changed = !source || *source != target || stored.empty() ||
                         !same_saved_profiles(default_profile, profiles, stored);

    const std::string text =
        model_env_text(default_profile.id, profiles, key_lines(std::move(config->keys), default_profile));
    // What comes from the old file (custom headers, other model keys) is written
    // back raw as well; it must not end a line where the format does not.
    if (has_foreign_line_end(text)) return refuse_save(save_failed_text);
    // Nor may it grow past what every reader reads: the window could not open
    // it again, and the backend would get none of it.
    if (text.size() > backend::model_env_max_bytes) return refuse_save(save_failed_text);
    auto written = write ? write(target, text) : write_model_env_atomically(target, text);
    if (!written) return std::unexpected(std::move(written).error());
    return changed;
}

std::expected<void, std::string> save_model_settings(const framework::App& app, const framework::Caller& caller,
                                                     ModelInput input) {
    auto dirs = model_dirs(app);
    if (!dirs) return std::unexpected(std::move(dirs).error());
    auto changed = store_model_settings(*dirs, std::move(input), model_settings_save_lock());
    if (!changed) return std::unexpected(std::move(changed).error());
    // Only a home in use restarts with the new settings; one held, stopped or
    // erased keeps its state and reads them at its next start.
    if (*changed && bring_up::in_use(bring_up::home_phase(app))) bring_up::start_home(app, true);
    if (auto window = app.get_window(caller.label)) (void)window->close();
    return {};
}

}  // namespace qm::model_settings
