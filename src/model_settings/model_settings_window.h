#pragma once
// The model settings window's side of the native contract: the guard all
// three model settings commands run first, and model_settings_get, which
// shows the stored profiles grouped into services and never sends a key or
// custom headers.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/invocation.h"
#include "model_settings/model_settings_texts.h"
#include "records/model_records.h"

namespace qm::model_settings {

inline constexpr std::string_view model_settings_label = "model-settings";
inline constexpr std::string_view model_settings_page_path = "/model-settings.html";

// Only the window "model-settings" showing /model-settings.html on the app
// origin; query and fragment are not looked at.
std::expected<void, std::string> check_model_settings_window(const framework::Caller& caller);

// The application's configuration and data folders, resolved in that order.
struct ModelDirs {
    std::filesystem::path config;
    std::filesystem::path data;
};
std::expected<ModelDirs, std::string> model_dirs(const framework::App& app);

// One view per profile, in order. A profile's serviceId is the smallest id,
// by bytes, among the profiles with its address, key and custom headers.
std::vector<records::ProfileView> group_profiles_into_services(std::span<const records::Profile> profiles);

// The reply of model_settings_get for the files in these folders.
std::expected<records::ModelSettingsView, std::string> load_model_settings(const ModelDirs& dirs);
std::expected<records::ModelSettingsView, std::string> load_model_settings(const framework::App& app);

}  // namespace qm::model_settings
