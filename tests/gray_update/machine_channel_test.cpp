// The machine-identity path of the gray channel against the rollout stand-in,
// which verifies every claim's signature: which files lead to a claim or a
// check, what a claim's answer does to machine-token, and what ends on the
// stable channel without a word.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "gray_update/machine_channel.h"

namespace qm::gray_update {
namespace {

using namespace testing;
using records::RolloutStatus;

// The different letters show which token was used in a header or left in the file: S was there
// before, C came from a claim.
const std::string stored_token(40, 'S');
const std::string claimed_token(40, 'C');

json status_answer(const std::string& word) {
    return {{"status", 204}, {"headers", {{"x-quillmar-rollout-status", word}}}};
}
const json refused_401 = {{"status", 401}};
const json server_error = {{"status", 500}};
// Claim answers given only to a claim whose signature verifies.
json verified(json answer) { return {{"claim", {{"valid", std::move(answer)}, {"invalid", {{"status", 403}}}}}}; }
// The token is handed out only for a valid signature. A wrongly signed claim gets 403, so the
// cases that expect a claimed token would fail.
const json claim_token = verified(token_answer(200, claimed_token));
// The header is what makes this a denial. The same 204 without it is only unverified: after a
// refused token, the denial removes the stored token, while the unverified answer keeps it.
const json claim_denied = verified({{"status", 204}, {"headers", {{"x-quillmar-machine-claim", "verified-denial"}}}});
const json claim_unverified = verified({{"status", 204}});
const json claim_failed = verified(server_error);

// What the search sees: the stable channel, a check's status word, or a failure.
struct Expected {
    // The kind selects the branch of the switch in the test; stable has no detail to compare.
    enum Kind { stable, checked, failure } kind;
    std::string detail = {};  // the status word, or the failure text
};
const Expected stable{Expected::stable};
Expected checked(RolloutStatus status) { return {Expected::checked, std::string(records::rollout_status_text(status))}; }
Expected failure(std::string_view text) { return {Expected::failure, std::string(text)}; }

// One expected request, with its path relative to api. A bearer of nullopt requires that no
// Authorization header was sent at all.
struct Sent {
    std::string path;
    std::optional<std::string> bearer;
};
// A claim carries no token, because the signature inside it identifies the machine.
const Sent claim_sent{"/machines/claim", std::nullopt};
const Sent stored_check{"/check", stored_token};
const Sent claimed_check{"/check", claimed_token};

using MachineChannel = GrayAppTest;

// Each case starts from its own files and scripted answers, runs one check, then compares four
// things: the outcome, the token file, the exact requests in order, and the lock.
TEST_F(MachineChannel, EachFileStateAndClaimAnswerEndsAsThePathSays) {
    const std::string rollout_failed(rollout_failed_text);
    const std::string credential_failed(credential_error_text);
    struct Case {
        const char* name;
        bool seed, token;
        json check, claim;  // null: no route, the stand-in answers 404
        Expected expected;
        // What the token file holds afterwards; nullopt means there is no token. For a checked
        // outcome it must also equal the token returned with the result.
        std::optional<std::string> token_after;
        std::vector<Sent> sent;
    };
    // A claim is sent when there is a seed and either no token or one refused with 401; a 500 does
    // not lead to one. Without a stored token every failed claim ends on the stable channel, but
    // after a refused one only a denial does. There is one claim at most: when the new token gets
    // a 401 too, the result is enrollment_invalid and that token stays stored.
    const Case cases[] = {
        {"no identity at all", false, false, nullptr, nullptr, stable, std::nullopt, {}},
        {"a seed whose claim wins a token", true, false, status_answer("up_to_date"), claim_token,
         checked(RolloutStatus::up_to_date), claimed_token, {claim_sent, claimed_check}},
        {"a seed whose claim is denied", true, false, nullptr, claim_denied, stable, std::nullopt, {claim_sent}},
        {"a seed whose claim is unverified", true, false, nullptr, claim_unverified, stable, std::nullopt, {claim_sent}},
        {"a seed whose claim fails", true, false, nullptr, claim_failed, stable, std::nullopt, {claim_sent}},
        {"a stored token that the service takes", true, true, status_answer("paused"), nullptr,
         checked(RolloutStatus::paused), stored_token, {stored_check}},
        {"a stored token without its seed", false, true, json::array({status_answer("no")}), nullptr,
         checked(RolloutStatus::no_update), stored_token, {stored_check}},
        {"a stored token whose check fails", true, true, server_error, nullptr, failure(rollout_failed), stored_token,
         {stored_check}},
        {"a refused token, re-claimed", true, true, json::array({refused_401, status_answer("up_to_date")}),
         claim_token, checked(RolloutStatus::up_to_date), claimed_token, {stored_check, claim_sent, claimed_check}},
        {"a refused token whose new one is refused too", true, true, json::array({refused_401, refused_401}),
         claim_token, checked(RolloutStatus::enrollment_invalid), claimed_token,
         {stored_check, claim_sent, claimed_check}},
        {"a refused token, re-claim denied", true, true, refused_401, claim_denied, stable, std::nullopt,
         {stored_check, claim_sent}},
        {"a refused token, re-claim unverified", true, true, refused_401, claim_unverified, failure(rollout_failed),
         stored_token, {stored_check, claim_sent}},
        {"a refused token, re-claim fails", true, true, refused_401, claim_failed, failure(rollout_failed), stored_token,
         {stored_check, claim_sent}},
        {"a refused token and no seed", false, true, refused_401, claim_token, failure(credential_failed), stored_token,
         {stored_check}},
    };
    start();
    // The paths depend on the app's rollout folder, so start() has to come first.
    const auto paths = machine_secret_paths(*app_rollout_folder(*app));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left, such as a claimed token or the lock file. Without
        // this, "a seed whose claim is denied" would begin with the token won just before it.
        std::filesystem::remove_all(paths.seed.parent_path());
        if (c.seed) {
            // 64 lower-case hex digits, the only form in which a seed is accepted.
            ASSERT_TRUE(write_credential_file(paths.seed, std::string(64, 'a'), protection()));
        }
        if (c.token) {
            ASSERT_TRUE(write_credential_file(paths.token, stored_token, protection()));
        }
        json routes = json::array();
        // An absent route answers 404, so a request that the case does not expect cannot succeed
        // by chance. The list of sent requests would show it as well.
        if (!c.check.is_null()) routes.push_back(route("POST", api + "/check", c.check));
        if (!c.claim.is_null()) routes.push_back(route("POST", api + "/machines/claim", c.claim));
        service.script(routes);
        service.clear_log();

        auto result = check_with_machine_identity(*app);
        switch (c.expected.kind) {
            case Expected::stable:
                ASSERT_TRUE(result) << result.error();
                EXPECT_TRUE(std::holds_alternative<NoMachineIdentity>(*result));
                break;
            case Expected::checked: {
                ASSERT_TRUE(result) << result.error();
                auto* check = std::get_if<MachineCheck>(&*result);
                ASSERT_TRUE(check);
                auto* status = std::get_if<RolloutStatus>(&check->outcome);
                ASSERT_TRUE(status);
                EXPECT_EQ(records::rollout_status_text(*status), c.expected.detail);
                // The result must carry the token that ended up in use: the claimed one when a
                // claim replaced the stored one.
                EXPECT_EQ(check->access.token, c.token_after);
                break;
            }
            case Expected::failure:
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), c.expected.detail);
                break;
        }
        // Reading gives an error, no file, or a token. value_or folds the error into "no token",
        // so only the two states that the table knows remain to be compared.
        EXPECT_EQ(read_credential_file(paths.token, protection()).value_or(std::nullopt), c.token_after);
        const auto requests = service.requests();
        // Stops here on a different count, because the loop indexes both lists with the same i.
        ASSERT_EQ(requests.size(), c.sent.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].at("path"), api + c.sent[i].path);
            const auto authorization = qm::testing::request_header(requests[i], "Authorization");
            // Compared as optionals, so a claim with an empty Authorization header would fail just
            // as one with a token would.
            EXPECT_EQ(authorization, c.sent[i].bearer ? std::optional("Bearer " + *c.sent[i].bearer) : std::nullopt);
            if (c.sent[i].path == claim_sent.path) {
                EXPECT_EQ(requests[i].at("claim_valid"), true);
            }
        }
        // The lock is free again.
        if (c.seed || c.token) {
            // Taking the lock proves that it was released on every path, failures included. The
            // temporary is destroyed at the end of the statement, so this lock does not reach into
            // the next case.
            EXPECT_TRUE(lock_machine_credentials(paths.seed));
        }
    }
}

TEST_F(MachineChannel, AHeldLockFailsWithoutARequest) {
    start();
    const auto paths = machine_secret_paths(*app_rollout_folder(*app));
    // A stored token alone is enough for the check to need the lock; with neither file it would
    // end before trying, as the next test shows.
    ASSERT_TRUE(write_credential_file(paths.token, stored_token, protection()));
    // Must stay in scope until the check has returned, as the lock lasts only as long as this
    // object.
    auto held = lock_machine_credentials(paths.seed);
    ASSERT_TRUE(held);
    auto result = check_with_machine_identity(*app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), credential_error_text);
    // The lock comes before the first request, so a failure to get it must leave the log empty.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(MachineChannel, NoIdentityTakesNoLock) {
    start();
    const auto paths = machine_secret_paths(*app_rollout_folder(*app));
    auto result = check_with_machine_identity(*app);
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<NoMachineIdentity>(*result));
    // The files are looked for before the lock is taken. On a device without an identity, the
    // check must not leave even a lock file behind.
    EXPECT_FALSE(std::filesystem::exists(paths.seed.parent_path() / machine_lock_file_name));
}

}  // namespace
}  // namespace qm::gray_update
