// registrations.json and the replies of the computers page.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "records/connector_records.h"
#include "test_support.h"

namespace qm::records {
namespace {

// Two different ids, so that neighbouring fields read or written in the wrong order show up. The
// parentheses matter: with braces the string would be the two characters numbered 32 and 'a', not
// 32 times 'a'.
const std::string hex_a(32, 'a');
const std::string hex_b(32, 'b');

// Both parameters are pasted in as raw JSON. `storage` must bring its own quotes, which lets a
// case pass an object or a number, and `extra` must begin with a comma, as in ,"x":1. With the
// defaults the text describes the same entry as registration() below, so the two have to be
// changed together.
std::string registration_object(const std::string& storage = "\"private_file\"", const std::string& extra = "") {
    return "{\"origin\":\"http://127.0.0.1:8787\",\"home_instance_id\":\"" + hex_a + "\",\"connector_id\":\"" + hex_b +
           "\",\"name\":\"desk\",\"paired_principal_id\":\"" + hex_a + "\",\"credential_epoch\":\"" + hex_b +
           "\",\"trust_epoch\":\"" + hex_a + "\",\"storage\":" + storage + ",\"enabled\":true" + extra + "}";
}

// The values are positional, in the field order that the array form of a registration uses too.
Registration registration(CredentialStorage storage = CredentialStorage::private_file) {
    return Registration{"http://127.0.0.1:8787", hex_a, hex_b, "desk", hex_a, hex_b, hex_a, storage, true};
}

struct ConfigCase {
    std::string text;
    std::optional<Configuration> expected;  // none: the file is refused
};

// The file may be an object or an array in field order. `auto_pair_blocked` may be left out in
// both, so arrays of two or three elements are read, while one or four are refused. Leaving it out
// is not the same as null, which is refused. Space around the document is fine; any other text
// after it is not.
TEST(RegistrationsFile, Reading) {
    const Configuration empty{"id", {}, {}};
    // Storage is a word or an object with that word as its single key and null as its value;
    // {"private_file":1}, {}, a second key and 0 are all refused. Repeats are treated differently
    // by level: a second `installation_id` refuses the file, but inside `auto_pair_blocked` the
    // last value counts, so hex_a ends as "secret_storage" and not "x".
    const ConfigCase cases[] = {
        {"{\"installation_id\":\"id\",\"registrations\":[]}", empty},
        {" [\"id\",[]] \n", empty},
        {"[\"id\",[],{}]", empty},
        {"{\"installation_id\":\"id\",\"registrations\":[" + registration_object() + "]}",
         Configuration{"id", {registration()}, {}}},
        {"{\"installation_id\":\"id\",\"registrations\":[" + registration_object("{\"private_file\":null}") + "]}",
         Configuration{"id", {registration()}, {}}},
        {"{\"installation_id\":\"id\",\"registrations\":[" + registration_object("\"keychain\"") + "]}",
         Configuration{"id", {registration(CredentialStorage::keychain)}, {}}},
        {"[\"id\",[[\"http://127.0.0.1:8787\",\"" + hex_a + "\",\"" + hex_b + "\",\"desk\",\"" + hex_a + "\",\"" +
             hex_b + "\",\"" + hex_a + "\",\"private_file\",true]]]",
         Configuration{"id", {registration()}, {}}},
        {"{\"auto_pair_blocked\":{\"" + hex_b + "\":\"removed\",\"" + hex_a + "\":\"x\",\"" + hex_a +
             "\":\"secret_storage\"},\"registrations\":[],\"installation_id\":\"id\"}",
         Configuration{"id", {}, {{hex_a, "secret_storage"}, {hex_b, "removed"}}}},
        {"{\"installation_id\":\"id\",\"registrations\":[],\"version\":1}", std::nullopt},
        {"{\"installation_id\":\"id\",\"registrations\":[" + registration_object("\"private_file\"", ",\"x\":1") + "]}",
         std::nullopt},
        {"{\"installation_id\":\"id\",\"registrations\":[" + registration_object("\"disk\"") + "]}", std::nullopt},
        {"{\"installation_id\":\"id\",\"registrations\":[" + registration_object("{\"private_file\":1}") + "]}",
         std::nullopt},
        {"{\"installation_id\":\"id\",\"registrations\":[" + registration_object("{\"private_file\":null,\"a\":null}") +
             "]}",
         std::nullopt},
        {"{\"installation_id\":\"id\",\"registrations\":[" + registration_object("{}") + "]}", std::nullopt},
        {"{\"installation_id\":\"id\",\"registrations\":[" + registration_object("0") + "]}", std::nullopt},
        {"{\"installation_id\":\"id\",\"installation_id\":\"id\",\"registrations\":[]}", std::nullopt},
        {"{\"installation_id\":\"id\"}", std::nullopt},
        {"{\"installation_id\":\"id\",\"registrations\":[],\"auto_pair_blocked\":{\"k\":1}}", std::nullopt},
        {"{\"installation_id\":\"id\",\"registrations\":[],\"auto_pair_blocked\":null}", std::nullopt},
        {"[\"id\"]", std::nullopt},
        {"[\"id\",[],{},1]", std::nullopt},
        {"{\"installation_id\":\"id\",\"registrations\":[]} //", std::nullopt},
        {"\"id\"", std::nullopt},
    };
    testing::expect_text_cases(parse_registrations_config, cases);
}

// The table above only tells that a file is refused; here the reason is compared word for word.
// Some cases go through read_document first, so that the JSON is known to be sound and the error
// comes from reading the record.
TEST(RegistrationsFile, FailureDetails) {
    EXPECT_EQ(parse_registrations_config("{\"installation_id\":\"id\",\"registrations\":[],\"version\":1}").error(),
              "unknown field `version`, expected one of `installation_id`, `registrations`, `auto_pair_blocked`");
    // The text names the full count of 3, although an array of two elements is accepted.
    EXPECT_EQ(parse_registrations_config("[\"id\"]").error(),
              "invalid length 1, expected struct Configuration with 3 elements");
    EXPECT_EQ(parse_registrations_config("{\"registrations\":[]}").error(), "missing field `installation_id`");

    // Both `origin` and `storage` are absent, and the one that comes first in field order is
    // reported.
    auto missing_two = read_document("{\"home_instance_id\":\"a\",\"connector_id\":\"b\",\"name\":\"n\","
                                     "\"paired_principal_id\":\"p\",\"credential_epoch\":\"1\",\"trust_epoch\":\"2\","
                                     "\"enabled\":true}");
    // Dereferencing a result that holds no value is undefined, so the test must stop here if the
    // document could not be read.
    ASSERT_TRUE(missing_two.has_value());
    EXPECT_EQ(read_registration(*missing_two).error(), "missing field `origin`");

    // An epoch is text even when it is made of digits: the number 12345 is refused, not converted.
    auto epoch_number = read_document("{\"origin\":\"o\",\"home_instance_id\":\"h\",\"connector_id\":\"c\","
                                      "\"name\":\"n\",\"paired_principal_id\":\"p\",\"credential_epoch\":12345,"
                                      "\"trust_epoch\":\"2\",\"storage\":\"keychain\",\"enabled\":true}");
    ASSERT_TRUE(epoch_number.has_value());
    EXPECT_EQ(read_registration(*epoch_number).error(), "invalid type: integer `12345`, expected a string");

    // The last element, `enabled`, is missing. A registration has no optional tail as the
    // configuration has, so eight of nine are not enough.
    auto eight = read_document("[\"o\",\"h\",\"c\",\"n\",\"p\",\"1\",\"2\",\"keychain\"]");
    ASSERT_TRUE(eight.has_value());
    EXPECT_EQ(read_registration(*eight).error(), "invalid length 8, expected struct Registration with 9 elements");

    EXPECT_EQ(read_registration(Value("desk")).error(), "invalid type: string \"desk\", expected struct Registration");
    auto bad_word = read_document(registration_object("\"disk\""));
    EXPECT_EQ(read_registration(*bad_word).error(),
              "unknown variant `disk`, expected `keychain` or `private_file`");
    // An unknown key refuses the entry even when its value is null and all nine known fields are
    // good.
    auto extra = read_document(registration_object("\"keychain\"", ",\"note\":null"));
    EXPECT_EQ(read_registration(*extra).error(),
              "unknown field `note`, expected one of `origin`, `home_instance_id`, `connector_id`, `name`, "
              "`paired_principal_id`, `credential_epoch`, `trust_epoch`, `storage`, `enabled`");
}

// Empty lists and maps are written out, not skipped, so a written file has all three keys even
// though reading would do without the last.
TEST(RegistrationsFile, WritingIsCompactWithEveryKey) {
    EXPECT_EQ(write_registrations_config(Configuration{"id", {}, {}}),
              "{\"installation_id\":\"id\",\"registrations\":[],\"auto_pair_blocked\":{}}");

    Configuration config{"id", {registration()}, {}};
    config.registrations[0].credential_epoch = "0123456789";  // digits stay a string
    config.registrations[0].enabled = false;
    // Given with hex_b first, but expected in the text with hex_a first: the entries are written
    // in key order, whatever order they were added in.
    config.auto_pair_blocked = {{hex_b, "removed"}, {hex_a, "unknown_registration"}};
    const std::string text = write_registrations_config(config);
    EXPECT_EQ(text,
              "{\"installation_id\":\"id\",\"registrations\":[{\"origin\":\"http://127.0.0.1:8787\","
              "\"home_instance_id\":\"" + hex_a + "\",\"connector_id\":\"" + hex_b + "\",\"name\":\"desk\","
              "\"paired_principal_id\":\"" + hex_a + "\",\"credential_epoch\":\"0123456789\",\"trust_epoch\":\"" + hex_a +
              "\",\"storage\":\"private_file\",\"enabled\":false}],"
              "\"auto_pair_blocked\":{\"" + hex_a + "\":\"unknown_registration\",\"" + hex_b + "\":\"removed\"}}");
    // The round trip has to give back an equal configuration, which ties the writer to the strict
    // reader: a key the reader does not know would make it refuse the program's own file.
    EXPECT_EQ(parse_registrations_config(text), config);
}

TEST(ComputersReply, Compact) {
    // With nothing to show, the list is still an empty array and the pairing an explicit null, so
    // the page finds both keys.
    EXPECT_EQ(computers_view_to_json(ComputersView{}), "{\"computers\":[],\"autoPairing\":null}");

    ComputersView view;
    // Both share states are unset here and must appear as null. The home and connector ids are
    // swapped between the two computers, so a mix-up cannot pass in both.
    view.computers.push_back(ComputerStatus{hex_a, "http://127.0.0.1:8787", hex_a, hex_b, "desk", "revoked",
                                            CredentialStorage::keychain, false, false, std::nullopt, std::nullopt});
    view.computers.push_back(ComputerStatus{hex_b, "https://h", hex_b, hex_a, "\xE6\xA1\x8C", "online",
                                            CredentialStorage::private_file, true, false, ShareState::sharing_with_control,
                                            ShareState::idle});
    view.auto_pairing = AutoPairingStatus{"paired", "\xE5\xB7\xB2\xE8\xBF\x9E\xE6\x8E\xA5"};
    EXPECT_EQ(computers_view_to_json(view),
              "{\"computers\":[{\"registrationId\":\"" + hex_a + "\",\"origin\":\"http://127.0.0.1:8787\","
              "\"homeInstanceId\":\"" + hex_a + "\",\"connectorId\":\"" + hex_b + "\",\"name\":\"desk\","
              "\"state\":\"revoked\",\"secretStorage\":\"keychain\",\"enabled\":false,\"capabilitiesReady\":false,"
              "\"browserShare\":null,\"desktopShare\":null},"
              "{\"registrationId\":\"" + hex_b + "\",\"origin\":\"https://h\",\"homeInstanceId\":\"" + hex_b +
              "\",\"connectorId\":\"" + hex_a + "\",\"name\":\"\xE6\xA1\x8C\",\"state\":\"online\","
              "\"secretStorage\":\"private_file\",\"enabled\":true,\"capabilitiesReady\":false,"
              "\"browserShare\":\"sharing_with_control\",\"desktopShare\":\"idle\"}],"
              "\"autoPairing\":{\"state\":\"paired\",\"message\":\"\xE5\xB7\xB2\xE8\xBF\x9E\xE6\x8E\xA5\"}}");
}

TEST(ComputersReply, ShareStateWords) {
    // Indexed by the numeric value of the state, so the order of the words must follow the order
    // of the enumerators. The last entry is for the number 8, which gives the same word as 0.
    const char* words[] = {"idle",        "starting", "starting_with_control", "sharing", "sharing_with_control",
                           "controlling", "stopping", "unavailable",           "idle"};
    for (int n = 0; n <= 8; ++n) {
        // A fresh string and writer each time, so that the comparison sees exactly one quoted
        // word.
        std::string out;
        JsonWriter w(out);
        write_share_state(w, static_cast<ShareState>(n));
        EXPECT_EQ(out, "\"" + std::string(words[n]) + "\"") << n;
    }
}

// The lifetime is written as a bare number, 300, not as text.
TEST(PairPreviewReply, Compact) {
    EXPECT_EQ(pair_preview_to_json(PairPreview{"pv", "https://h", hex_a, 300}),
              "{\"previewId\":\"pv\",\"origin\":\"https://h\",\"homeInstanceId\":\"" + hex_a + "\",\"expiresIn\":300}");
}

}  // namespace
}  // namespace qm::records
