// Reading a command's declared arguments: the refusal texts, the payload
// forms, and the first failing key stopping the call.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "records/command_args.h"
#include "test_support.h"

namespace qm::records {
namespace {

using testing::payload;

// The order here matters twice: results come back in it, so `forget` is at(0) and `minutes` is
// at(1), and keys are checked in it, so the first one that fails is the one named. With
// {"forget":"true","minutes":-1} both values are wrong, but the refusal speaks of `forget` alone.
constexpr ArgDecl stop_args[] = {{"forget", ArgType::boolean}, {"minutes", ArgType::optional_u64}};

// One payload and its outcome. A set `expected` holds forget and minutes as they must be read, and
// `refusal` is then not looked at; an empty `expected` means the call must be refused with exactly
// that text.
struct StopCase {
    std::string payload;
    std::optional<std::pair<bool, std::optional<std::uint64_t>>> expected;
    std::string refusal;  // the whole text
};

// Covers one required and one optional key across the payload forms. A key that was not declared,
// such as `window`, is ignored, and of a repeated key the last value counts: forget true, then
// false, reads as false. An array or a bare string is not matched to the keys by position, so
// [true,30] is refused as if `forget` were missing.
TEST(ReadArgs, LocalServerStop) {
    const std::string forget = "invalid args `forget` for command `local_server_stop`: ";
    const std::string minutes = "invalid args `minutes` for command `local_server_stop`: ";
    // The u64 rows sit on the edge of the range: 18446744073709551615 is 2^64 - 1 and is read,
    // while one more no longer fits an integer, becomes a floating point number and is refused by
    // type. 30.0 is refused too, although it is whole. A fault of the whole payload (bytes,
    // cut-off JSON, 200 open brackets against a limit of 127) is reported under the first declared
    // key, since reading stops there.
    const StopCase cases[] = {
        {"{\"forget\":false,\"minutes\":null}", std::pair{false, std::optional<std::uint64_t>{}}, ""},
        {"{\"forget\":true}", std::pair{true, std::optional<std::uint64_t>{}}, ""},
        {"{\"minutes\":30,\"forget\":false,\"window\":\"main\"}", std::pair{false, std::optional<std::uint64_t>{30}}, ""},
        {"{\"forget\":false,\"minutes\":18446744073709551615}",
         std::pair{false, std::optional<std::uint64_t>{18446744073709551615ULL}}, ""},
        {"{\"forget\":true,\"forget\":false}", std::pair{false, std::optional<std::uint64_t>{}}, ""},
        {"{}", {}, forget + "command local_server_stop missing required key forget"},
        {"[true,30]", {}, forget + "command local_server_stop missing required key forget"},
        {"\"forget\"", {}, forget + "command local_server_stop missing required key forget"},
        {"{\"forget\":null}", {}, forget + "invalid type: null, expected a boolean"},
        {"{\"forget\":\"true\",\"minutes\":-1}", {}, forget + "invalid type: string \"true\", expected a boolean"},
        {"{\"forget\":0}", {}, forget + "invalid type: integer `0`, expected a boolean"},
        {"{\"forget\":false,\"minutes\":-5}", {}, minutes + "invalid value: integer `-5`, expected u64"},
        {"{\"forget\":false,\"minutes\":1.5}", {}, minutes + "invalid type: floating point `1.5`, expected u64"},
        {"{\"forget\":false,\"minutes\":30.0}", {}, minutes + "invalid type: floating point `30.0`, expected u64"},
        {"{\"forget\":false,\"minutes\":18446744073709551616}", {},
         minutes + "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {"{\"forget\":false,\"minutes\":\"30\"}", {}, minutes + "invalid type: string \"30\", expected u64"},
        {"{\"forget\":false,\"minutes\":[]}", {}, minutes + "invalid type: sequence, expected u64"},
        {"<bytes>", {},
         forget + "command local_server_stop expected a value for key forget but the IPC call used a bytes payload"},
        {"{\"forget\":", {}, forget + "invalid JSON"},
        {std::string(200, '['), {}, forget + "nesting deeper than 127 levels"},
    };
    for (const auto& c : cases) {
        auto got = read_args("local_server_stop", payload(c.payload), stop_args);
        if (c.expected) {
            // ASSERT rather than EXPECT, because the lines below use the value; a failure here
            // ends the whole test, so later rows are not tried.
            ASSERT_TRUE(got.has_value()) << c.payload << ": " << got.error().message;
            // std::get must name the exact type the declaration yields; another one throws instead
            // of converting.
            EXPECT_EQ(std::get<bool>(got->at(0)), c.expected->first) << c.payload;
            // An optional key is held as a std::optional even when it was sent: 30 arrives as
            // optional{30}, while null and a key left out both arrive as an empty one.
            EXPECT_EQ(std::get<std::optional<std::uint64_t>>(got->at(1)), c.expected->second) << c.payload;
        } else {
            ASSERT_FALSE(got.has_value()) << c.payload;
            EXPECT_EQ(got.error().message, c.refusal);
        }
    }
}

// The error also carries its parts. The full message is the prefix "invalid args `minutes` for
// command `local_server_stop`: " followed by `detail`, so a change to either shows in the table
// above as well.
TEST(ReadArgs, RefusalCarriesKeyAndDetail) {
    auto got = read_args("local_server_stop", payload("{\"forget\":false,\"minutes\":-5}"), stop_args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().key, "minutes");
    EXPECT_EQ(got.error().detail, "invalid value: integer `-5`, expected u64");
}

// For a required text, empty and null differ: "" is a value and is read, null is refused. For an
// optional one null means no value, yet a value of the wrong type is still refused rather than
// dropped.
TEST(ReadArgs, TextAndOptionalKeys) {
    constexpr ArgDecl choose[] = {{"server", ArgType::text}, {"page", ArgType::optional_text}};
    const std::string server = "invalid args `server` for command `server_choose`: ";
    auto ok = read_args("server_choose", payload("{\"server\":\"\",\"page\":null}"), choose);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(std::get<std::string>(ok->at(0)), "");
    EXPECT_EQ(std::get<std::optional<std::string>>(ok->at(1)), std::nullopt);

    // Calling error() straight away relies on the call being refused; these payloads must stay
    // invalid for the declarations they are used with.
    EXPECT_EQ(read_args("server_choose", payload("{\"server\":null}"), choose).error().message,
              server + "invalid type: null, expected a string");
    EXPECT_EQ(read_args("server_choose", payload("{\"server\":\"s\",\"page\":5}"), choose).error().message,
              "invalid args `page` for command `server_choose`: invalid type: integer `5`, expected a string");

    constexpr ArgDecl share[] = {{"registrationId", ArgType::text}, {"share", ArgType::boolean},
                                 {"allowControl", ArgType::optional_boolean}};
    auto shared = read_args("computer_desktop_share", payload("{\"registrationId\":\"r\",\"share\":true}"), share);
    ASSERT_TRUE(shared.has_value());
    // A flag left out stays apart from one sent as false: the caller gets an empty optional, not
    // false.
    EXPECT_EQ(std::get<std::optional<bool>>(shared->at(2)), std::nullopt);
    // Numbers are not taken as booleans, so 1 does not stand for true, even under an optional key.
    EXPECT_EQ(read_args("computer_desktop_share", payload("{\"registrationId\":\"r\",\"share\":true,\"allowControl\":1}"),
                        share)
                  .error()
                  .message,
              "invalid args `allowControl` for command `computer_desktop_share`: invalid type: integer `1`, expected a "
              "boolean");
}

// A record may be sent as an array whose elements fill its fields in order. For LocalChoice
// [true,"n"] is enough and the third field stays empty, but EnrollInput needs both of its
// elements, so ["c"] is refused with the length found. The refusal names the argument key,
// `input`.
TEST(ReadArgs, RecordKeys) {
    constexpr ArgDecl install[] = {{"choice", ArgType::local_choice}};
    auto got = read_args("local_server_install", payload("{\"choice\":[true,\"n\"]}"), install);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<LocalChoice>(got->at(0)), (LocalChoice{true, "n", {}}));

    constexpr ArgDecl enroll[] = {{"input", ArgType::enroll_input}};
    EXPECT_EQ(read_args("gray_update_enroll", payload("{\"input\":[\"c\"]}"), enroll).error().message,
              "invalid args `input` for command `gray_update_enroll`: invalid length 1, expected struct EnrollInput "
              "with 2 elements");
}

// A NUL ends a name where the system reads it, so a text that names a path
// or goes to the system as an argument holds none: required or optional.
// Every other text is read as sent, NUL included, for its body to judge, and
// every other control character stays in a path too (a folder's name may hold
// them).
TEST(ReadArgs, OnlyATextTheSystemReadsRefusesNul) {
    constexpr ArgDecl texts[] = {{"server", ArgType::text}, {"page", ArgType::optional_text}};
    constexpr ArgDecl paths[] = {{"file", ArgType::path}, {"copyTo", ArgType::optional_path}};
    constexpr ArgDecl install[] = {{"choice", ArgType::local_choice}};
    const std::string nul_detail = "expected a string without the character U+0000";
    struct Case {
        const char* what;
        std::string payload;
        std::span<const ArgDecl> decls;
        std::string refusal;  // empty: read
    } cases[] = {
        {"a path", R"({"file":"C:\\a\u0000/x"})", paths,
         "invalid args `file` for command `cmd`: invalid value: string \"C:\\\\a\\0/x\", " + nul_detail},
        {"a path of only a NUL", R"({"file":"\u0000"})", paths,
         "invalid args `file` for command `cmd`: invalid value: string \"\\0\", " + nul_detail},
        {"an optional path", R"({"file":"f","copyTo":"p\u0000"})", paths,
         "invalid args `copyTo` for command `cmd`: invalid value: string \"p\\0\", " + nul_detail},
        {"no optional path", R"({"file":"f","copyTo":null})", paths, ""},
        {"other control characters in a path", R"({"file":"a\u0001\u001f\u007f\t\n\u0085b","copyTo":"\u0008"})",
         paths, ""},
        {"a text", R"({"server":"C:\\a\u0000/x"})", texts, ""},
        {"an optional text", R"({"server":"s","page":"p\u0000"})", texts, ""},
        {"inside a record", R"({"choice":[true,"n\u0000ame"]})", install, ""},
        {"the escape as text", R"({"file":"a\\u0000b"})", paths, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = read_args("cmd", payload(c.payload), c.decls);
        if (c.refusal.empty()) {
            EXPECT_TRUE(got.has_value()) << got.error().message;
        } else {
            // Guards the error() below, which may only be called on a refused result.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.refusal);
        }
    }
    // What is read is what was sent.
    auto text = read_args("cmd", payload(R"({"server":"a\u0000b"})"), texts);
    ASSERT_TRUE(text.has_value());
    // The length is given because a string built from the bare literal would end at the NUL and
    // hold only "a". This checks that the text is neither cut nor altered.
    EXPECT_EQ(std::get<std::string>(text->at(0)), std::string("a\0b", 3));
    auto choice = read_args("cmd", payload(R"({"choice":[true,"n\u0000ame"]})"), install);
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(std::get<LocalChoice>(choice->at(0)).name, std::string("n\0ame", 5));
}

// Without declared keys nothing is looked up, so even the broken JSON "{" goes through and the
// result is an empty list. The last check sends the bytes payload to a command with one key, where
// it is refused.
TEST(ReadArgs, ACommandWithoutKeysIgnoresThePayloadForm) {
    for (const std::string p : {"<bytes>", "{", "[1,2]", "null"}) {
        auto got = read_args("notify", payload(p), {});
        ASSERT_TRUE(got.has_value()) << p;
        EXPECT_TRUE(got->empty());
    }
    EXPECT_EQ(read_args("hide_window", payload("<bytes>"), std::array{ArgDecl{"name", ArgType::text}}).error().message,
              "invalid args `name` for command `hide_window`: command hide_window expected a value for key name but "
              "the IPC call used a bytes payload");
}

// Arguments need not come from a JSON text: none() stands for a call without any, and from_value
// takes a value already built. The type given to get decides what a missing key means: an optional
// comes back empty, a plain std::string is refused with the same text as in read_args.
TEST(ArgReader, NoArgumentsAndParsedValues) {
    const CallArgs none = CallArgs::none();
    EXPECT_EQ(ArgReader("quit_app", none).get<std::optional<bool>>("x").value(), std::nullopt);
    EXPECT_EQ(ArgReader("hide_window", none).get<std::string>("name").error().message,
              "invalid args `name` for command `hide_window`: command hide_window missing required key name");

    Value value = Value::object();
    value.set("on", true);
    const CallArgs args = CallArgs::from_value(value);
    EXPECT_TRUE(ArgReader("local_server_reach", args).get<bool>("on").value());
}

}  // namespace
}  // namespace qm::records
