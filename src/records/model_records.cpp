/*
 * Ties the model profile records to their JSON keys and turns them into text and back. Each table
 * pairs keys with members and says how a missing one is treated, and the generic readers and
 * writers work from it. Stored profiles are read through their table but written key by key, with
 * write_stored_profile called for each entry; the settings view is written from its table.
 */
#include "records/model_records.h"

namespace qm::records {

// Omit::when_empty drops custom_headers when it holds no value, so such a profile is written with
// four keys.
const RecordTable<Profile>& RecordTraits<Profile>::table() {
    using P = Presence;
    static const RecordTable<Profile> table{
        "Profile",
        false,
        {
            field<&Profile::id>("id", P::required),
            field<&Profile::base_url>("base_url", P::required),
            field<&Profile::model>("model", P::required),
            field<&Profile::api_key>("api_key", P::required),
            field<&Profile::custom_headers>("custom_headers", P::defaulted, Omit::when_empty),
        },
    };
    return table;
}

// Serves reading; stored_profiles_to_json spells out the same keys by hand, so a key added or
// renamed here must change there too.
const RecordTable<StoredProfiles>& RecordTraits<StoredProfiles>::table() {
    using P = Presence;
    static const RecordTable<StoredProfiles> table{
        "StoredProfiles",
        false,
        {
            field<&StoredProfiles::version>("version", P::required),
            field<&StoredProfiles::default_id>("default_id", P::required),
            field<&StoredProfiles::additional>("additional", P::required),
        },
    };
    return table;
}

// Carries hasKey where Profile has api_key, so the key text cannot reach the page through this
// table.
const RecordTable<ProfileView>& RecordTraits<ProfileView>::table() {
    using P = Presence;
    static const RecordTable<ProfileView> table{
        "ProfileView",
        false,
        {
            field<&ProfileView::id>("id", P::required),
            field<&ProfileView::base_url>("baseUrl", P::required),
            field<&ProfileView::model>("model", P::required),
            field<&ProfileView::has_key>("hasKey", P::required),
            field<&ProfileView::service_id>("serviceId", P::required),
        },
    };
    return table;
}

const RecordTable<ModelSettingsView>& RecordTraits<ModelSettingsView>::table() {
    static const RecordTable<ModelSettingsView> table{
        "ModelSettingsView",
        false,
        {
            field<&ModelSettingsView::profiles>("profiles", Presence::required),
            field<&ModelSettingsView::default_id>("defaultId", Presence::optional),
        },
    };
    return table;
}

std::expected<StoredProfiles, std::string> parse_stored_profiles(std::string_view text) {
    return read_record_text<StoredProfiles>(text);
}

std::string stored_profiles_to_json(const StoredProfiles& profiles) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    // A literal 1, not profiles.version: a record read with version 2 is written back as version
    // 1.
    w.key("version").unsigned_integer(1);
    w.key("default_id").string(profiles.default_id);
    w.key("additional").begin_array();
    // Keeps the vector's order; an empty vector still gives the key, as "additional":[], which the
    // table requires on reading.
    for (const Profile& p : profiles.additional) write_stored_profile(w, p);
    w.end_array();
    w.end_object();
    return out;
}

void write_stored_profile(JsonWriter& w, const Profile& profile) { Codec<Profile>::write(w, profile); }

std::string model_settings_view_to_json(ModelSettingsView view) { return record_text(view); }

void write_profile_view(JsonWriter& w, const ProfileView& view) { Codec<ProfileView>::write(w, view); }

}  // namespace qm::records
