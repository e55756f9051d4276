/*
 * Serves the model settings window: it checks that a call comes from that window, finds the
 * application's folders, and builds the view of the stored profiles. Loading runs from the folders
 * through read_model_config to the grouping, and the first error is returned with its text
 * unchanged. The functions keep no state, so each load shows the file as it is at that moment.
 */
#include "model_settings/model_settings_window.h"

#include <array>

#include "model_settings/model_config.h"
#include "backend/model_env.h"
#include "shell/caller_check.h"

namespace qm::model_settings {

std::expected<void, std::string> check_model_settings_window(const framework::Caller& caller) {
    static constexpr std::array<std::string_view, 1> labels = {model_settings_label};
    switch (shell::check_caller_page(caller, {.labels = labels, .path = model_settings_page_path})) {
        case shell::CallerVerdict::accepted: return {};
        case shell::CallerVerdict::url_unreadable: return std::unexpected(std::string(window_unreadable_text));
        // Leaves the switch for the refusal at the end, so acceptance is the only way to succeed.
        case shell::CallerVerdict::refused: break;
    }
    return std::unexpected(std::string(window_refusal_text));
}

std::expected<ModelDirs, std::string> model_dirs(const framework::App& app) {
    auto config = app.path().app_config_dir();
    if (!config) return std::unexpected(std::move(config).error());
    auto data = app.path().app_data_dir();
    if (!data) return std::unexpected(std::move(data).error());
    return ModelDirs{std::move(*config), std::move(*data)};
}

// Takes the smallest id as the group's name, so the result does not depend on the order of the
// profiles: if "b" and "a" share address, key and headers and "c" differs, their services are "a",
// "a" and "c". Comparing every pair is cheap, as read_model_config yields at most 20 profiles.
std::vector<records::ProfileView> group_profiles_into_services(std::span<const records::Profile> profiles) {
    std::vector<records::ProfileView> views;
    views.reserve(profiles.size());
    for (const auto& profile : profiles) {
        std::string_view service = profile.id;
        for (const auto& other : profiles)
            if (other.base_url == profile.base_url && other.api_key == profile.api_key &&
                other.custom_headers == profile.custom_headers && other.id < service)
                service = other.id;
        // The key leaves only as a flag telling whether it is more than white space.
        views.push_back(records::ProfileView{profile.id, profile.base_url, profile.model, !is_blank(profile.api_key),
                                             std::string(service)});
    }
    return views;
}

std::expected<records::ModelSettingsView, std::string> load_model_settings(const ModelDirs& dirs) {
    auto config = read_model_config(backend::model_env_path(dirs.config, dirs.data));
    if (!config) return std::unexpected(std::move(config).error());
    records::ModelSettingsView view;
    view.profiles = group_profiles_into_services(config->profiles);
    // Relies on read_model_config putting the default profile first; with no profiles the view's
    // default id is left unassigned.
    if (!config->profiles.empty()) view.default_id = config->profiles.front().id;
    return view;
}

std::expected<records::ModelSettingsView, std::string> load_model_settings(const framework::App& app) {
    auto dirs = model_dirs(app);
    if (!dirs) return std::unexpected(std::move(dirs).error());
    return load_model_settings(*dirs);
}

}  // namespace qm::model_settings
