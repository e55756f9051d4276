// The profiles header of model.env and the model_settings_get reply.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "records/model_records.h"
#include "test_support.h"

namespace qm::records {
namespace {

// Covers the stored profiles header in both directions and the settings reply, which is written
// but not read back here. Header text goes through parse_stored_profiles, which gives a
// StoredProfiles or an error text, and stored_profiles_to_json turns the struct back into text
// that must parse to an equal value. Optional fields differ between the two formats: an unset
// custom_headers is left out of the header, while an unset default id is written as null in the
// reply.
struct StoredCase {
    std::string text;
    std::optional<StoredProfiles> expected;  // none: the header is unreadable
};

TEST(StoredProfilesHeader, Reading) {
    const StoredProfiles minimal{1, "a", {}};
    // The first profile has no headers and the second has an empty key, so absent and empty stay
    // distinct. The matching row mixes an object profile with a positional one.
    const StoredProfiles two{
        1, "b", {{"a", "https://api.one/v1", "m1", "k", std::nullopt}, {"b", "https://api.two", "m2", "", "X-A: 1"}}};
    // The version must be an integer that fits 32 unsigned bits: 4294967295 is read, 4294967296,
    // -1 and 1.0 are not. Its value is not judged, so version 2 is accepted. Unknown keys are
    // skipped, but a repeated known key makes the header unreadable. A positional profile may stop
    // after four elements, leaving custom_headers unset; three are too few.
    const StoredCase cases[] = {
        {"{\"version\":1,\"default_id\":\"a\",\"additional\":[]}", minimal},
        {"{\"version\":1,\"default_id\":\"a\",\"additional\":[]}   \r\n", minimal},
        {"{\"additional\":[],\"extra\":{\"x\":[1,{\"y\":null}]},\"default_id\":\"a\",\"version\":1}", minimal},
        {"{\"version\":2,\"default_id\":\"a\",\"additional\":[]}", StoredProfiles{2, "a", {}}},
        {"{\"version\":4294967295,\"default_id\":\"a\",\"additional\":[]}", StoredProfiles{4294967295u, "a", {}}},
        {"[1,\"a\",[]]", minimal},
        {"{\"version\":1,\"default_id\":\"b\",\"additional\":["
         "{\"id\":\"a\",\"base_url\":\"https://api.one/v1\",\"model\":\"m1\",\"api_key\":\"k\",\"custom_headers\":null},"
         "[\"b\",\"https://api.two\",\"m2\",\"\",\"X-A: 1\"]]}",
         two},
        {"[1,\"a\",[[\"a\",\"u\",\"m\",\"k\"]]]", StoredProfiles{1, "a", {{"a", "u", "m", "k", std::nullopt}}}},
        {"{\"version\":1,\"default_id\":\"a\",\"additional\":[]}x", std::nullopt},
        {"{\"version\":-1,\"default_id\":\"a\",\"additional\":[]}", std::nullopt},
        {"{\"version\":4294967296,\"default_id\":\"a\",\"additional\":[]}", std::nullopt},
        {"{\"version\":1.0,\"default_id\":\"a\",\"additional\":[]}", std::nullopt},
        {"{\"version\":\"1\",\"default_id\":\"a\",\"additional\":[]}", std::nullopt},
        {"{\"default_id\":\"a\",\"additional\":[]}", std::nullopt},
        {"{\"version\":1,\"additional\":[]}", std::nullopt},
        {"{\"version\":1,\"default_id\":\"a\"}", std::nullopt},
        {"{\"version\":1,\"default_id\":\"a\",\"additional\":null}", std::nullopt},
        {"{\"version\":1,\"default_id\":\"a\",\"default_id\":\"a\",\"additional\":[]}", std::nullopt},
        {"[1,\"a\"]", std::nullopt},
        {"[1,\"a\",[],null]", std::nullopt},
        {"[1,\"a\",[[\"a\",\"u\",\"m\"]]]", std::nullopt},
        {"[1,\"a\",[\"profile\"]]", std::nullopt},
        {"[1,\"a\",[{\"id\":\"a\",\"base_url\":\"u\",\"model\":\"m\",\"api_key\":5}]]", std::nullopt},
    };
    testing::expect_text_cases(parse_stored_profiles, cases);
    // The table above checks just that these texts fail; here the message must name the struct
    // that came up short, outer or nested. The count given is that of the struct's fields, so a
    // profile says 5 although four elements suffice.
    EXPECT_EQ(parse_stored_profiles("[1,\"a\"]").error(),
              "invalid length 2, expected struct StoredProfiles with 3 elements");
    EXPECT_EQ(parse_stored_profiles("[1,\"a\",[[\"a\",\"u\",\"m\"]]]").error(),
              "invalid length 3, expected struct Profile with 5 elements");
}

TEST(StoredProfilesHeader, WritingIsOneCompactLineThatReadsBack) {
    // The key and the headers contain real line breaks on purpose.
    const StoredProfiles profiles{1,
                                  "b",
                                  {{"a", "https://api.one/v1", "m1", "k\r\n", std::nullopt},
                                   {"b", "https://api.two", "m2", "", "X-A: 1\nX-B: 2"}}};
    const std::string text = stored_profiles_to_json(profiles);
    EXPECT_EQ(text,
              "{\"version\":1,\"default_id\":\"b\",\"additional\":["
              "{\"id\":\"a\",\"base_url\":\"https://api.one/v1\",\"model\":\"m1\",\"api_key\":\"k\\r\\n\"},"
              "{\"id\":\"b\",\"base_url\":\"https://api.two\",\"model\":\"m2\",\"api_key\":\"\","
              "\"custom_headers\":\"X-A: 1\\nX-B: 2\"}]}");
    // Line breaks inside values must leave as the two-character escapes \r and \n; a raw one would
    // split the header over several lines.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    // The parser must undo those escapes, so the line breaks come back as part of the values.
    EXPECT_EQ(parse_stored_profiles(text), profiles);

    EXPECT_EQ(stored_profiles_to_json(StoredProfiles{1, "a", {}}), "{\"version\":1,\"default_id\":\"a\",\"additional\":[]}");
}

TEST(StoredProfilesHeader, NullHeadersAreWrittenWithoutTheKey) {
    // The fifth position is an explicit null, which reads as unset headers.
    auto read = parse_stored_profiles("[1,\"a\",[[\"a\",\"u\",\"m\",\"k\",null]]]");
    ASSERT_TRUE(read.has_value());
    std::string out;
    JsonWriter w(out);
    // Writing the same profile back drops the null, so the stored form is normalised to a missing
    // key rather than "custom_headers":null.
    write_stored_profile(w, read->additional.at(0));
    EXPECT_EQ(out, "{\"id\":\"a\",\"base_url\":\"u\",\"model\":\"m\",\"api_key\":\"k\"}");
}

TEST(ModelSettingsReply, Compact) {
    // An empty view still writes both keys, with an empty list and a null default.
    EXPECT_EQ(model_settings_view_to_json(ModelSettingsView{}), "{\"profiles\":[],\"defaultId\":null}");
    ModelSettingsView view;
    // Ids are added as "b" then "a" to show that the profiles keep their order. Both carry the
    // service id "a", which therefore need not equal the profile's own id.
    view.profiles.push_back({"b", "https://api.one", "m1", false, "a"});
    view.profiles.push_back({"a", "https://api.one", "m2", true, "a"});
    view.default_id = "b";
    // The view is handed over by move and must not be used afterwards. Members follow a fixed
    // order, id first and serviceId last, not the alphabetical one.
    EXPECT_EQ(model_settings_view_to_json(std::move(view)),
              "{\"profiles\":["
              "{\"id\":\"b\",\"baseUrl\":\"https://api.one\",\"model\":\"m1\",\"hasKey\":false,\"serviceId\":\"a\"},"
              "{\"id\":\"a\",\"baseUrl\":\"https://api.one\",\"model\":\"m2\",\"hasKey\":true,\"serviceId\":\"a\"}],"
              "\"defaultId\":\"b\"}");
}

}  // namespace
}  // namespace qm::records
