// local-server.json, servers.json, the `choice` argument and the discover reply.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records/place_records.h"
#include "test_support.h"

namespace qm::records {
namespace {

using testing::data_file;

// Covers the local state file, the server list file, the `choice` argument and the discover reply.
// The two file formats are compared byte for byte with data files and then parsed back, so writer
// and reader are held to the same format. Their readers and the argument reader also run over
// tables of accepted and refused text, with separate checks on the error wording. The state built
// here sets each field and includes backslashes, quotes, non-ASCII text and a line break, so one
// file exercises escaping as well as layout.
LocalState full_state() {
    LocalState s;
    s.installed = true;
    s.run = true;
    s.held = true;
    s.held_until = 1735689600000ULL;
    s.url = "http://127.0.0.1:8787";
    s.nightly = false;
    s.copy_to = "D:\\Backups\\quillmar";
    s.erased = "/data/erased \"old\"";
    s.owner_name = "\xE5\xBC\xA0\xE4\xB8\x89\n";
    s.owner_email = "z@example.com";
    s.public_url = "https://box.tail1234.ts.net";
    s.reach_port = 8443;
    return s;
}

TEST(LocalStateFile, WrittenPrettyWithAllTwelveKeys) {
    // A default state must still write its twelve keys, so a field added to the struct changes
    // both data files.
    EXPECT_EQ(local_state_file_text(LocalState{}), data_file("local-server.default.json"));
    EXPECT_EQ(local_state_file_text(full_state()), data_file("local-server.full.json"));
}

TEST(LocalStateFile, WrittenFilesReadBack) {
    for (const LocalState& s : {LocalState{}, full_state()}) {
        // The unset fields written for the default state must come back as unset, not as faults.
        auto back = parse_local_state(local_state_file_text(s));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, s);
    }
}

struct StateCase {
    std::string text;
    // Compared whole, so a reader that filled the wrong field or lost a default would fail.
    std::optional<LocalState> expected;  // none: the file is unreadable
};

// Starts from a default LocalState and applies the change, so a row names just the fields its text
// sets and the rest are checked against their defaults.
LocalState with(auto change) {
    LocalState s;
    change(s);
    return s;
}

TEST(LocalStateFile, ReadingAppliesDefaultsAndRefusesTheWholeFileOnAnyFault) {
    // Each field has a default, so {} and [] both give a default state. Known keys may not repeat,
    // even when the first value is null, and unknown ones are skipped at any depth. The flags
    // refuse null, as the nightly row shows, while heldUntil takes it as unset. An array longer
    // than the twelve fields is refused: the row ending in 0 has thirteen elements.
    const StateCase cases[] = {
        {"{}", LocalState{}},
        {"[]", LocalState{}},
        {"{} \t\r\n", LocalState{}},
        {"[true,true,false,null,\"u\"]", with([](LocalState& s) {
             // Positions follow struct order: installed, run, held, heldUntil, url. The array ends
             // there, so the later fields keep their defaults.
             s.installed = s.run = true;
             s.url = "u";
         })},
        {"{\"reachPort\":443,\"future\":{\"deep\":[[[{\"x\":null}]]]},\"installed\":true,\"heldUntil\":null}",
         with([](LocalState& s) {
             // The keys arrive out of struct order, with an unknown nested one between them;
             // neither may disturb the result.
             s.reach_port = 443;
             s.installed = true;
         })},
        {"{\"nightly\":false,\"heldUntil\":18446744073709551615}", with([](LocalState& s) {
             s.nightly = false;
             // The largest unsigned 64-bit value must survive exactly; passing through a double
             // would round it.
             s.held_until = 18446744073709551615ULL;
         })},
        {"{\"nightly\":null}", std::nullopt},
        {"{\"heldUntil\":1.5}", std::nullopt},
        {"{\"heldUntil\":-1}", std::nullopt},
        {"{\"reachPort\":70000}", std::nullopt},
        {"{\"reachPort\":\"443\"}", std::nullopt},
        {"{\"installed\":true,\"installed\":true}", std::nullopt},
        {"{\"url\":null,\"url\":\"x\"}", std::nullopt},
        {"{\"installed\":1}", std::nullopt},
        {"[false,false,false,null,null,true,null,null,null,null,null,null,0]", std::nullopt},
        {"{} x", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {"{\"url\":\"\xFF\"}", std::nullopt},
        {"null", std::nullopt},
        {"\"installed\"", std::nullopt},
        {"", std::nullopt},
    };
    testing::expect_text_cases(parse_local_state, cases);
}

TEST(LocalStateFile, FailureDetails) {
    EXPECT_EQ(parse_local_state("{\"installed\":true,\"installed\":true}").error(), "duplicate field `installed`");
    // An integer outside the range is an "invalid value", since 70000 exceeds the 65535 a u16 can
    // hold. A different kind of number, such as 1.0 for u64 below, is an "invalid type" even
    // though its value is whole.
    EXPECT_EQ(parse_local_state("{\"reachPort\":70000}").error(), "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(parse_local_state("{\"heldUntil\":-1}").error(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(parse_local_state("{\"heldUntil\":1.0}").error(), "invalid type: floating point `1.0`, expected u64");
    EXPECT_EQ(parse_local_state("7").error(), "invalid type: integer `7`, expected struct LocalState");
}

TEST(ServerListFile, WrittenPretty) {
    EXPECT_EQ(server_list_file_text(ServerList{}), data_file("servers.empty.json"));
    // One address ends in a slash and the other does not; both must be kept as given.
    const ServerList two{"http://127.0.0.1:8787", {"http://127.0.0.1:8787", "https://home.example/"}};
    EXPECT_EQ(server_list_file_text(two), data_file("servers.two.json"));
    // Reading the data file itself, not freshly written text, ties the reader to the stored format
    // as well.
    EXPECT_EQ(parse_server_list(data_file("servers.two.json")), two);
}

// An empty expected value means the whole text must be refused; no partial list is returned.
struct PlaceListCase {
    std::string text;
    std::optional<ServerList> expected;
};

TEST(ServerListFile, Reading) {
    // The servers list is required, while current may be null or absent in the object form.
    // Entries keep their order and duplicates, so ["a",["a","a"]] gives two equal servers. Unlike
    // the local state, an array may not stop early: [null] is refused because servers has no
    // default.
    const PlaceListCase cases[] = {
        {"{\"servers\":[]}", ServerList{}},
        {"{\"servers\":[\"b\",\"a\"],\"current\":null,\"other\":[1]}", ServerList{std::nullopt, {"b", "a"}}},
        {"{\"current\":\"a\",\"servers\":[\"a\"]}", ServerList{"a", {"a"}}},
        {"[null,[]]", ServerList{}},
        {"[\"a\",[\"a\",\"a\"]]", ServerList{"a", {"a", "a"}}},
        {"{\"current\":\"a\"}", std::nullopt},
        {"[null]", std::nullopt},
        {"[[]]", std::nullopt},
        {"[null,[],1]", std::nullopt},
        {"{\"servers\":[1]}", std::nullopt},
        {"{\"servers\":null}", std::nullopt},
        {"{\"servers\":[],\"servers\":[]}", std::nullopt},
        {"{\"current\":5,\"servers\":[]}", std::nullopt},
    };
    testing::expect_text_cases(parse_server_list, cases);
    EXPECT_EQ(parse_server_list("[null]").error(), "invalid length 1, expected struct ServerList with 2 elements");
    EXPECT_EQ(parse_server_list("{\"current\":\"a\"}").error(), "missing field `servers`");
}

TEST(ServerListReply, Compact) {
    // An unset current is written as null, not left out.
    EXPECT_EQ(server_list_to_json(ServerList{}), "{\"current\":null,\"servers\":[]}");
    EXPECT_EQ(server_list_to_json(ServerList{"https://a/", {"https://a/", "http://b"}}),
              "{\"current\":\"https://a/\",\"servers\":[\"https://a/\",\"http://b\"]}");
}

struct ChoiceCase {
    std::string payload;
    // Empty when the argument must be refused.
    std::optional<LocalChoice> expected;
    std::string refusal;  // after the "invalid args `choice` for command `local_server_install`: " prefix
};

TEST(LocalChoiceArg, ReadsBothFormsAndRefusesWithTheExactText) {
    // Missing fields take defaults, and null is accepted for name and email but not for reach.
    // Object members are checked in byte order of their keys, so with reach 1, name 3 and email 2
    // the refusal names the 2. Array elements are checked by position before the surplus is:
    // [1,null,null,1] fails on its first element, while [true,null,null,1] fails on its length.
    // Text is not trimmed, as " A " shows. A payload that is not an object counts as lacking the
    // key.
    const ChoiceCase cases[] = {
        {"{\"choice\":{}}", LocalChoice{}, ""},
        {"{\"choice\":[]}", LocalChoice{}, ""},
        {"{\"choice\":[true]}", LocalChoice{true, {}, {}}, ""},
        {"{\"choice\":[false,\"N\",null]}", LocalChoice{false, "N", {}}, ""},
        {"{\"choice\":{\"reach\":true,\"usage\":\"team\",\"name\":\" A \",\"email\":null}}",
         LocalChoice{true, " A ", {}}, ""},
        {"{\"choice\":{\"reach\":true,\"reach\":false}}", LocalChoice{}, ""},  // a generic object: the later wins
        {"{\"choice\":{},\"window\":\"x\",\"app\":1}", LocalChoice{}, ""},
        {"{\"choice\":{\"deep\":[[[{\"y\":{\"z\":[1.5,null]}}]]],\"reach\":true}}", LocalChoice{true, {}, {}}, ""},
        {"{\"choice\":{\"reach\":null}}", {}, "invalid type: null, expected a boolean"},
        {"{\"choice\":{\"reach\":\"yes\"}}", {}, "invalid type: string \"yes\", expected a boolean"},
        {"{\"choice\":{\"reach\":1}}", {}, "invalid type: integer `1`, expected a boolean"},
        {"{\"choice\":{\"reach\":1,\"name\":3,\"email\":2}}", {}, "invalid type: integer `2`, expected a string"},
        {"{\"choice\":{\"name\":[],\"reach\":{}}}", {}, "invalid type: sequence, expected a string"},
        {"{\"choice\":[true,null,null,1]}", {}, "invalid length 4, expected fewer elements in array"},
        {"{\"choice\":[1,null,null,1]}", {}, "invalid type: integer `1`, expected a boolean"},
        {"{\"choice\":\"x\"}", {}, "invalid type: string \"x\", expected struct LocalChoice"},
        {"{\"choice\":5}", {}, "invalid type: integer `5`, expected struct LocalChoice"},
        {"{\"choice\":true}", {}, "invalid type: boolean `true`, expected struct LocalChoice"},
        {"{\"choice\":null}", {}, "invalid type: null, expected struct LocalChoice"},
        {"{\"choice\":1.5}", {}, "invalid type: floating point `1.5`, expected struct LocalChoice"},
        {"{}", {}, "command local_server_install missing required key choice"},
        {"[{\"choice\":{}}]", {}, "command local_server_install missing required key choice"},
        {"null", {}, "command local_server_install missing required key choice"},
        {"<bytes>",
         {},
         "command local_server_install expected a value for key choice but the IPC call used a bytes payload"},
    };
    // The prefix is added to missing-key and payload-kind refusals too.
    testing::expect_arg_cases(local_choice_arg, "invalid args `choice` for command `local_server_install`: ",
                              cases);
}

TEST(DiscoverReply, CompactArrayInFoundOrder) {
    // No hits gives an empty array rather than null.
    EXPECT_EQ(discover_hits_json({}), "[]");
    // Each hit becomes an object with its address and the place written as a lower-case word; the
    // array keeps the vector's order.
    const std::vector<DiscoveredServer> hits{{"http://127.0.0.1:8787", ServerWhere::here},
                                             {"https://box.tail1234.ts.net", ServerWhere::tailnet}};
    EXPECT_EQ(discover_hits_json(hits),
              "[{\"server\":\"http://127.0.0.1:8787\",\"where\":\"here\"},"
              "{\"server\":\"https://box.tail1234.ts.net\",\"where\":\"tailnet\"}]");
}

}  // namespace
}  // namespace qm::records
