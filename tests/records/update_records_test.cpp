// The records of the gray update channel.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "records/update_records.h"
#include "test_support.h"

namespace qm::records {
namespace {


// Checks the JSON that enrolling, gray status, machine claims and update progress read and write.
// The reading tests feed raw text to a parser and compare either the record or the wording of the
// refusal. The writing tests go the other way: they build a value and compare the output character
// for character, so key order and spacing count. EnrollCase rows go through
// testing::expect_arg_cases, which turns the payload into call arguments first. The tests share no
// state and can run in any order.
struct EnrollCase {
    std::string payload;
    std::optional<EnrollInput> expected;
    // The wording after the common prefix, compared in full when expected is empty and not looked
    // at otherwise.
    std::string refusal;
};

TEST(EnrollInputArg, ReadsAndRefuses) {
    // The first row shows that the spaces around the code are kept and that an unknown key is
    // skipped. In the row with name 1 and code 2 the refusal names `2`, although name comes first
    // in the text: code is checked before name. The row [5] is refused for the type of its first
    // element before its short length is noticed.
    const EnrollCase cases[] = {
        {"{\"input\":{\"code\":\" C-1 \",\"name\":\"laptop\",\"extra\":{\"x\":[1]}}}", EnrollInput{" C-1 ", "laptop"}, ""},
        {"{\"input\":[\"C\",\"N\"]}", EnrollInput{"C", "N"}, ""},
        {"{\"input\":[\"C\",\"N\",\"X\"]}", {}, "invalid length 3, expected fewer elements in array"},
        {"{\"input\":[\"C\"]}", {}, "invalid length 1, expected struct EnrollInput with 2 elements"},
        {"{\"input\":[]}", {}, "invalid length 0, expected struct EnrollInput with 2 elements"},
        {"{\"input\":[5]}", {}, "invalid type: integer `5`, expected a string"},
        {"{\"input\":{}}", {}, "missing field `code`"},
        {"{\"input\":{\"code\":\"C\"}}", {}, "missing field `name`"},
        {"{\"input\":{\"name\":1,\"code\":2}}", {}, "invalid type: integer `2`, expected a string"},
        {"{\"input\":\"C\"}", {}, "invalid type: string \"C\", expected struct EnrollInput"},
        {"{\"input\":null}", {}, "invalid type: null, expected struct EnrollInput"},
        {"{\"code\":\"C\",\"name\":\"N\"}", {}, "command gray_update_enroll missing required key input"},
    };
    // The prefix is put before every refusal, so even the last row, whose payload has no input key
    // at all, is expected to begin with "invalid args `input`".
    testing::expect_arg_cases(enroll_input_arg, "invalid args `input` for command `gray_update_enroll`: ",
                              cases);
}

TEST(EnrollInputArg, TheTwoFormsBehindIt) {
    // The array is read by position and the object by key, which is why the object can give name
    // before code and still yield the same record.
    auto arr = read_generic("[\"C\",\"N\"]");
    auto obj = read_generic("{\"name\":\"N\",\"code\":\"C\"}");
    ASSERT_TRUE(arr && obj);
    // The parentheses around the expected value keep the comma inside its braces from splitting
    // the macro's arguments.
    EXPECT_EQ(read_enroll_input_seq(*arr), (EnrollInput{"C", "N"}));
    EXPECT_EQ(read_enroll_input_map(*obj), (EnrollInput{"C", "N"}));
}

struct ReplyCase {
    std::string body;
    std::optional<std::string> token;  // none: refused
};

TEST(EnrollReplyBody, Reading) {
    // Unknown fields are skipped however deeply they nest, and white space after the value is
    // accepted while other text after it is not. A repeated token is refused even when both values
    // are equal. The array form needs exactly one element: both [] and two strings are refused.
    const ReplyCase cases[] = {
        {"{\"token\":\"t0k\"}", "t0k"},
        {"{\"n\":1,\"token\":\"t\",\"o\":{\"a\":[1,{}]},\"l\":[[],null],\"f\":1.5}", "t"},
        {" [\"t\"] \r\n", "t"},
        {"{}", std::nullopt},
        {"{\"token\":\"t\",\"token\":\"t\"}", std::nullopt},
        {"{\"token\":null}", std::nullopt},
        {"{\"token\":5}", std::nullopt},
        {"[]", std::nullopt},
        {"[\"t\",\"u\"]", std::nullopt},
        {"\"t\"", std::nullopt},
        {"", std::nullopt},
        {"{\"token\":\"t\"}<html>", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_enroll_reply(c.body);
        if (c.token) {
            // The assertion has to stop the test here, because the next line reads the token out
            // of the reply.
            ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
            EXPECT_EQ(got->token, *c.token);
        } else {
            EXPECT_FALSE(got.has_value()) << "read: " << c.body;
        }
    }
    // The table above checks that a body is refused but not why; these lines fix the wording for a
    // missing field, a duplicate, an empty array and a bare number.
    EXPECT_EQ(parse_enroll_reply("{}").error(), "missing field `token`");
    EXPECT_EQ(parse_enroll_reply("{\"token\":\"t\",\"token\":\"t\"}").error(), "duplicate field `token`");
    EXPECT_EQ(parse_enroll_reply("[]").error(), "invalid length 0, expected struct EnrollReply with 1 element");
    EXPECT_EQ(parse_enroll_reply("1").error(), "invalid type: integer `1`, expected struct EnrollReply");
}

TEST(GrayReplies, WordsAreJsonStrings) {
    // The expected text includes the quotation marks, so what the function returns is a complete
    // JSON value and not the bare word.
    const std::pair<EnrollError, const char*> errors[] = {
        {EnrollError::already_enrolled, "\"already_enrolled\""}, {EnrollError::invalid_input, "\"invalid_input\""},
        {EnrollError::code_rejected, "\"code_rejected\""},       {EnrollError::network, "\"network\""},
        {EnrollError::local_credential, "\"local_credential\""}, {EnrollError::busy, "\"busy\""},
        {EnrollError::unavailable, "\"unavailable\""},
    };
    for (const auto& [e, text] : errors) EXPECT_EQ(enroll_error_code(e), text);

    const std::pair<RolloutStatus, const char*> statuses[] = {
        {RolloutStatus::awaiting_assignment, "\"awaiting_assignment\""},
        {RolloutStatus::paused, "\"paused\""},
        {RolloutStatus::up_to_date, "\"up_to_date\""},
        {RolloutStatus::unavailable, "\"unavailable\""},
        {RolloutStatus::no_update, "\"no_update\""},
        {RolloutStatus::enrollment_invalid, "\"enrollment_invalid\""},
        {RolloutStatus::declined, "\"declined\""},
        {RolloutStatus::installing, "\"installing\""},
    };
    for (const auto& [s, text] : statuses) EXPECT_EQ(rollout_status_text(s), text);
}

TEST(GrayReplies, StatusLeavesOutAnAbsentPlatform) {
    // Without a platform the key itself is missing; it is not written as null.
    EXPECT_EQ(gray_status_to_json(GrayStatus{false, false, "0.3.20", std::nullopt}),
              "{\"supported\":false,\"enrolled\":false,\"version\":\"0.3.20\"}");
    EXPECT_EQ(gray_status_to_json(GrayStatus{true, true, "0.3.20", "windows-x86_64-nsis"}),
              "{\"supported\":true,\"enrolled\":true,\"version\":\"0.3.20\",\"platform\":\"windows-x86_64-nsis\"}");
}

TEST(MachineClaimBody, KeysInDeclarationOrderWithABareNumber) {
    // The values are given by position, so they follow the order of the members: exchanging two
    // string members would still compile, and would show up in the comparison below.
    const MachineClaim claim{"win-" + std::string(64, 'f'), "0.3.20", 1735689600, std::string(32, '0'),
                             std::string(128, 'a')};
    EXPECT_EQ(write_machine_claim(claim), "{\"machine_code\":\"win-" + std::string(64, 'f') +
                                              "\",\"version\":\"0.3.20\",\"issued_at\":1735689600,\"nonce\":\"" +
                                              std::string(32, '0') + "\",\"signature\":\"" + std::string(128, 'a') +
                                              "\"}");
}

TEST(UpdateProgress, PhaseEntry) {
    // The position of a word is the numeric value of its phase, since the loop casts 0 to 3 to
    // UpdatePhase. Reordering the enumerators breaks this test, and a new one needs a word here
    // and a higher bound.
    const char* words[] = {"downloading", "verifying", "installing", "restarting"};
    for (int n = 0; n < 4; ++n) {
        std::string out;
        JsonWriter w(out);
        w.begin_object();
        w.key("version").string("1.2.3");
        // Writes the key and the value into the object already open. Standing between other
        // members, it must leave the commas on both sides right.
        write_update_phase(w, "phase", static_cast<UpdatePhase>(n));
        w.key("received").unsigned_integer(0);
        w.key("total").null();
        w.end_object();
        EXPECT_EQ(out, std::string("{\"version\":\"1.2.3\",\"phase\":\"") + words[n] + "\",\"received\":0,\"total\":null}");
    }
}

}  // namespace
}  // namespace qm::records
