#pragma once
// The stored model profiles (the JSON of model.env's header line) and the
// reply of model_settings_get.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/binding.h"

namespace qm::records {

struct Profile {
    std::string id;
    std::string base_url;
    std::string model;
    std::string api_key;  // may be empty
    std::optional<std::string> custom_headers;  // left out when written without a value
    friend bool operator==(const Profile&, const Profile&) = default;
};

struct StoredProfiles {
    std::uint32_t version = 1;  // any value reads; the caller uses only 1
    std::string default_id;
    std::vector<Profile> additional;
    friend bool operator==(const StoredProfiles&, const StoredProfiles&) = default;
};

// One profile as the model settings page sees it; the key never leaves.
struct ProfileView {
    std::string id;
    std::string base_url;
    std::string model;
    bool has_key = false;
    std::string service_id;
};

struct ModelSettingsView {
    std::vector<ProfileView> profiles;
    std::optional<std::string> default_id;  // written as null when none
};

template <>
struct RecordTraits<Profile> {
    static const RecordTable<Profile>& table();
};
template <>
struct RecordTraits<StoredProfiles> {
    static const RecordTable<StoredProfiles>& table();
};
template <>
struct RecordTraits<ProfileView> {
    static const RecordTable<ProfileView>& table();
};
template <>
struct RecordTraits<ModelSettingsView> {
    static const RecordTable<ModelSettingsView>& table();
};

// What begins the line of model.env that holds the stored profiles.
inline constexpr std::string_view profiles_header_prefix = "# Quillmar model profiles: ";

// The text after the header prefix -> StoredProfiles, or a failure.
std::expected<StoredProfiles, std::string> parse_stored_profiles(std::string_view text);

// The compact header JSON: version 1, default_id, then each profile written
// by write_stored_profile. Line breaks inside strings are escaped, so the
// text fits on one line.
std::string stored_profiles_to_json(const StoredProfiles& profiles);
void write_stored_profile(JsonWriter& w, const Profile& profile);

// The compact reply of model_settings_get; the view is consumed.
std::string model_settings_view_to_json(ModelSettingsView view);
void write_profile_view(JsonWriter& w, const ProfileView& view);

}  // namespace qm::records
