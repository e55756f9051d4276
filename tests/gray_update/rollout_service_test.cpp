// The rollout client against the rollout stand-in: every request's form and
// every answer it turns into an outcome, the body caps at the limit and one
// byte over, the headers that count only once, and machine claims checked
// by the stand-in.

#include <array>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "gray_update/machine_claim.h"
#include "rollout_fixture.h"

namespace qm::gray_update {
namespace {

using records::EnrollError;
using records::RolloutStatus;
using testing::api;
using testing::json;
using testing::route;
using testing::token_answer;

const std::string enrollment_token(40, 'E');
const std::string token16(16, 'd');

// The default is one step above the 0.3.20 that the checks send as their own version. Passing a
// malformed version such as "0.3" yields an offer that is sound JSON but fails the release rules.
json valid_offer(const std::string& version = "0.3.21") {
    return {{"version", version},
            {"platforms",
             {{"windows-x86_64-nsis",
               {{"url", "https://quillmar.pelda.example/api/desktop-rollout/download/" + token16 + "/Quillmar_" +
                            version + "_windows-x64.exe"},
                {"signature", "c2lnbmF0dXJl"}}}}}};
}

// One stand-in for the suite: making its CA and starting it is the slow part.
struct RolloutService : ::testing::Test {
    // Declared as pointers so that the suite, not static initialisation, decides when the
    // directory and the process come and go.
    static inline std::unique_ptr<qm::testing::TempDir> temp;
    static inline std::unique_ptr<testing::RolloutStandIn> shared;
    static void SetUpTestSuite() {
        temp = std::make_unique<qm::testing::TempDir>();
        shared = std::make_unique<testing::RolloutStandIn>(*temp);
    }
    static void TearDownTestSuite() {
        shared.reset();
        temp.reset();
    }
    // Bound anew for each test object, which gtest creates after SetUpTestSuite, so `shared` is
    // already set.
    const testing::RolloutStandIn& service = *shared;
    // The process and its log outlive a single test, so requests of an earlier test would
    // otherwise be counted in this one. The routes are not reset; each test scripts its own.
    void SetUp() override { service.clear_log(); }

    RolloutAccess access() const {
        auto client = build_rollout_client(service.transport());
        EXPECT_TRUE(client);
        return RolloutAccess{enrollment_token, std::move(*client)};
    }
    // The count matters as much as the request: exactly one means that the client neither tried
    // again after a failure nor followed a redirect. It holds only if the log was cleared just
    // before the call. An empty log gives a null value, so that front() is not called on an empty
    // list.
    json only_request() const {
        const auto requests = service.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? json() : requests.front();
    }
};

// Gives std::nullopt for a header that was not sent, which is what the tests compare with to show
// its absence.
std::optional<std::string> header(const json& request, const std::string& name) {
    return qm::testing::request_header(request, name);
}

TEST_F(RolloutService, TheCheckSendsItsFormAndReadsEveryAnswer) {
    struct Case {
        const char* what;
        json answer;
        // The bool only marks a case that must fail; its value is not read.
        std::variant<RolloutStatus, std::string /*offer version*/, bool /*error*/> outcome;
    };
    // A 200 must carry a valid offer and a 204 is read through its status header. A 401 is an
    // answer too, enrollment_invalid, and not an error. All else fails, even a 201 with a sound
    // offer. The doubled header is written as an array of pairs, because a JSON object cannot hold
    // the same key twice.
    const Case cases[] = {
        {"an offer", {{"status", 200}, {"json", valid_offer()}}, std::string("0.3.21")},
        {"an invalid offer", {{"status", 200}, {"json", valid_offer("0.3")}}, true},
        {"a body that is not JSON", {{"status", 200}, {"body", "{nope"}}, true},
        {"204 paused", {{"status", 204}, {"headers", {{"x-quillmar-rollout-status", "paused"}}}}, RolloutStatus::paused},
        {"204 awaiting", {{"status", 204}, {"headers", {{"X-Quillmar-Rollout-Status", "awaiting_assignment"}}}},
         RolloutStatus::awaiting_assignment},
        {"204 Paused", {{"status", 204}, {"headers", {{"x-quillmar-rollout-status", "Paused"}}}}, RolloutStatus::no_update},
        {"204 twice",
         {{"status", 204}, {"headers", json::array({json::array({"x-quillmar-rollout-status", "paused"}),
                                  json::array({"x-quillmar-rollout-status", "paused"})})}},
         RolloutStatus::no_update},
        {"204 without the header", {{"status", 204}}, RolloutStatus::no_update},
        {"401", {{"status", 401}}, RolloutStatus::enrollment_invalid},
        {"201 with an offer", {{"status", 201}, {"json", valid_offer()}}, true},
        {"302", {{"status", 302}, {"headers", {{"Location", "https://quillmar.pelda.example/api/desktop-rollout/check"}}}}, true},
        {"500", {{"status", 500}}, true},
        {"a dropped connection", {{"drop", true}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The new route replaces that of the case before, and the cleared log leaves only this
        // case's request for only_request().
        service.script({route("POST", api + "/check", c.answer)});
        service.clear_log();
        const auto outcome = rollout_check(access(), "0.3.20");
        if (auto* status = std::get_if<RolloutStatus>(&c.outcome)) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(std::get<RolloutStatus>(*outcome), *status);
        } else if (auto* version = std::get_if<std::string>(&c.outcome)) {
            ASSERT_TRUE(outcome) << outcome.error();
            // An offer comes back as the parsed document, so its version is looked up in it by
            // name.
            EXPECT_EQ(std::get<records::Value>(*outcome).find("version")->as_string(), *version);
        } else {
            // A dropped connection, a wrong status and an invalid offer all end in the same text.
            EXPECT_EQ(outcome, std::unexpected(std::string(rollout_failed_text)));
        }
        const json request = only_request();
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["target"], api + "/check");
        EXPECT_EQ(header(request, "Authorization"), "Bearer " + enrollment_token);
        EXPECT_EQ(header(request, "Content-Type"), "application/json");
        EXPECT_EQ(header(request, "User-Agent"), std::nullopt);
        // The body is compared as text, so the order of the keys and the lack of blanks are part
        // of the form.
        EXPECT_EQ(request["body"], R"({"platform":"windows-x86_64-nsis","version":"0.3.20"})");
    }
}

TEST_F(RolloutService, JsonAnswersAreReadUpToTheLimitAndNotOneByteMore) {
    // A valid offer padded with blanks to an exact size.
    auto padded = [](std::size_t size) {
        // The dumped offer ends with its closing brace, and the blanks go in just before it, so
        // the body stays valid JSON of exactly `size` bytes. `size` must not be smaller than the
        // plain offer, because the subtraction is unsigned.
        std::string body = valid_offer().dump();
        body.insert(body.size() - 1, size - body.size(), ' ');
        return body;
    };
    // The body at the limit has to pass first; that shows that the padding itself does no harm and
    // that the refusals below come from the one extra byte.
    service.script({route("POST", api + "/check", {{"status", 200}, {"body", padded(json_body_cap)}})});
    EXPECT_TRUE(rollout_check(access(), "0.3.20"));

    const std::string refused(rollout_failed_text);
    service.script({route("POST", api + "/check", {{"status", 200}, {"body", padded(json_body_cap + 1)}})});
    EXPECT_EQ(rollout_check(access(), "0.3.20"), std::unexpected(refused));
    // A chunked answer declares no length, so here the limit can only be kept by counting the
    // bytes as they arrive.
    service.script({route("POST", api + "/check", {{"status", 200}, {"body", padded(json_body_cap + 1)}, {"chunked", true}})});
    EXPECT_EQ(rollout_check(access(), "0.3.20"), std::unexpected(refused));
    // A declared length above the limit is refused before the body is read, however slowly it would come.
    service.script({route("POST", api + "/check",
                          {{"status", 200}, {"fill", {{"byte", " "}, {"count", 10}}}, {"content_length", json_body_cap + 1},
                           {"delay_ms", 0}, {"stall_after_bytes", 0}, {"stall_ms", 60'000}})});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rollout_check(access(), "0.3.20"), std::unexpected(refused));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(RolloutService, ReportsNameTheReleaseAndTellAStopFromAFailure) {
    struct Case {
        int status;
        std::optional<std::string_view> error;
    };
    // Only 204 means that the report was taken; even a 200 counts as a failure. A 409 has its own
    // text, so that a caller can tell a stopped rollout from a report that went wrong.
    const Case cases[] = {{204, std::nullopt}, {409, rollout_stopped_text}, {200, rollout_failed_text},
                          {500, rollout_failed_text}, {302, rollout_failed_text}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        service.script({route("POST", api + "/report", {{"status", c.status}})});
        service.clear_log();
        const auto reported = rollout_report(access(), "0.3.21", ReportStatus::declined);
        if (c.error) {
            EXPECT_EQ(reported, std::unexpected(std::string(*c.error)));
        } else {
            EXPECT_TRUE(reported);
        }
        // The request is checked for the failing statuses too: it goes out once and in the same
        // form whatever the answer is.
        const json request = only_request();
        EXPECT_EQ(header(request, "Authorization"), "Bearer " + enrollment_token);
        EXPECT_EQ(request["body"], R"({"release":"0.3.21","status":"declined"})");
    }
    service.script({route("POST", api + "/report", {{"status", 204}})});
    service.clear_log();
    // Both calls are answered by the one route, and the log keeps their order, so the first entry
    // below belongs to `installing`.
    EXPECT_TRUE(rollout_report(access(), "1.0.0", ReportStatus::installing));
    EXPECT_TRUE(rollout_report(access(), "1.0.0", ReportStatus::failed));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"], R"({"release":"1.0.0","status":"installing"})");
    EXPECT_EQ(requests[1]["body"], R"({"release":"1.0.0","status":"failed"})");
}

TEST_F(RolloutService, EnrollmentAnswersBecomeATokenOrAWord) {
    struct Case {
        const char* what;
        json answer;
        std::variant<std::string, EnrollError> outcome;
    };
    // Thirty-two characters is the shortest enrollment token that is accepted.
    const std::string token(32, 'T');
    // Unlike the check, enrollment takes a 201 as well as a 200 and ignores other members of the
    // answer. The token with a dot has 33 characters, which is within the bounds, so the dot alone
    // refuses it. 401, 422 and 429 have a word each, any other unusable answer is `unavailable`,
    // and `network` is kept for a connection that brought no answer.
    const Case cases[] = {
        {"200", token_answer(200, token), token},
        {"201 with other keys", {{"status", 201}, {"json", {{"expires", 3}, {"token", token}, {"x", {{"y", 1}}}}}}, token},
        {"200 with a 31-character token", token_answer(200, std::string(31, 'T')), EnrollError::unavailable},
        {"200 with a dot in the token", token_answer(200, std::string(32, 'T') + "."), EnrollError::unavailable},
        {"200 without a token", {{"status", 200}, {"json", {{"tok", token}}}}, EnrollError::unavailable},
        {"200 that is not JSON", {{"status", 200}, {"body", "token"}}, EnrollError::unavailable},
        {"200 with a body over the limit",
         {{"status", 200}, {"fill", {{"byte", " "}, {"count", json_body_cap + 1}}}}, EnrollError::unavailable},
        {"401", {{"status", 401}}, EnrollError::code_rejected},
        {"422", {{"status", 422}}, EnrollError::invalid_input},
        {"429", {{"status", 429}}, EnrollError::busy},
        {"409", {{"status", 409}}, EnrollError::unavailable},
        {"302", {{"status", 302}, {"headers", {{"Location", "https://quillmar.pelda.example/x"}}}}, EnrollError::unavailable},
        {"a dropped connection", {{"drop", true}}, EnrollError::network},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.script({route("POST", api + "/enroll", c.answer)});
        service.clear_log();
        auto client = build_rollout_client(service.transport());
        ASSERT_TRUE(client);
        // The code mixes upper and lower case and the name is not ASCII, to show that both reach
        // the service unchanged.
        const auto outcome = rollout_enroll(*client, "abcDEF0123456789wxyz", "办公室电脑", "0.3.20");
        if (auto* expected_token = std::get_if<std::string>(&c.outcome)) {
            EXPECT_EQ(outcome, *expected_token);
        } else {
            EXPECT_EQ(outcome, std::unexpected(std::get<EnrollError>(c.outcome)));
        }
        const json request = only_request();
        // Enrolling is what yields the token, so there is none to send yet.
        EXPECT_EQ(header(request, "Authorization"), std::nullopt);
        EXPECT_EQ(request["body"],
                  R"({"code":"abcDEF0123456789wxyz","name":"办公室电脑","platform":"windows-x86_64-nsis","version":"0.3.20"})");
    }
}

TEST_F(RolloutService, LeavingCountsAs204Or401) {
    // A 401 counts as having left, just like a 204: the check reads the same status as an
    // enrollment that is no longer valid. A 200 is not enough.
    for (int status : {204, 401, 200, 500, 302}) {
        SCOPED_TRACE(status);
        service.script({route("POST", api + "/leave", {{"status", status}})});
        service.clear_log();
        auto client = build_rollout_client(service.transport());
        ASSERT_TRUE(client);
        const auto left = rollout_leave(*client, enrollment_token);
        EXPECT_EQ(left.has_value(), status == 204 || status == 401);
        if (!left) {
            EXPECT_EQ(left.error(), leave_failed_text);
        }
        const json request = only_request();
        EXPECT_EQ(header(request, "Authorization"), "Bearer " + enrollment_token);
        // The token in the header is all that says who is leaving; the body stays empty.
        EXPECT_EQ(request["body"], "");
    }
}

TEST_F(RolloutService, AClaimVerifiesAtTheServiceAndItsAnswersBecomeOutcomes) {
    // The seed is fixed so that the machine code expected below can be a constant; another seed
    // needs another code there.
    constexpr std::string_view seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    auto key = parse_machine_seed(seed);
    ASSERT_TRUE(key);
    const std::string machine_token(48, 'M');
    const json denial_header = {{"x-quillmar-machine-claim", "verified-denial"}};
    struct Case {
        const char* what;
        json answer;
        // ClaimDenied and ClaimUnverified are successful outcomes, not errors; again the bool only
        // marks a case that must fail.
        std::variant<std::string, ClaimDenied, ClaimUnverified, bool /*error*/> outcome;
    };
    const Case cases[] = {
        {"a token for a claim that verifies",
         {{"claim", {{"valid", token_answer(200, machine_token)}, {"invalid", {{"status", 403}}}}}}, machine_token},
        {"a verified denial", {{"status", 204}, {"headers", denial_header}}, ClaimDenied{}},
        {"the denial twice",
         {{"status", 204},
          {"headers", json::array({json::array({"x-quillmar-machine-claim", "verified-denial"}),
                                   json::array({"x-quillmar-machine-claim", "verified-denial"})})}},
         ClaimUnverified{}},
        {"the denial in another case", {{"status", 204}, {"headers", {{"x-quillmar-machine-claim", "Verified-Denial"}}}},
         ClaimUnverified{}},
        {"204 alone", {{"status", 204}}, ClaimUnverified{}},
        {"a 31-character token", token_answer(200, std::string(31, 'M')), true},
        {"200 that is not JSON", {{"status", 200}, {"body", "]"}}, true},
        {"201 with a token", token_answer(201, machine_token), true},
        {"401", {{"status", 401}}, true},
        {"a dropped connection", {{"drop", true}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.script({route("POST", api + "/machines/claim", c.answer)});
        service.clear_log();
        // This call takes the transport instead of a ready client, and the real clock.
        const auto outcome = rollout_claim_machine(*key, "0.3.20", service.transport(), platform::system_clock());
        if (auto* token = std::get_if<std::string>(&c.outcome)) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(std::get<std::string>(*outcome), *token);
        } else if (std::holds_alternative<ClaimDenied>(c.outcome)) {
            ASSERT_TRUE(outcome);
            EXPECT_TRUE(std::holds_alternative<ClaimDenied>(*outcome));
        } else if (std::holds_alternative<ClaimUnverified>(c.outcome)) {
            ASSERT_TRUE(outcome);
            EXPECT_TRUE(std::holds_alternative<ClaimUnverified>(*outcome));
        } else {
            EXPECT_EQ(outcome, std::unexpected(std::string(rollout_failed_text)));
        }
        const json request = only_request();
        EXPECT_EQ(request["claim_valid"], true);
        EXPECT_EQ(header(request, "Authorization"), std::nullopt);
        const json claim = json::parse(request["body"].get<std::string>());
        EXPECT_EQ(claim["machine_code"], "win-d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
        EXPECT_EQ(claim["version"], "0.3.20");
        // The time comes from the system clock, so only its type can be checked.
        EXPECT_TRUE(claim["issued_at"].is_number_unsigned());
    }
}

TEST_F(RolloutService, TheStandInRefusesAClaimSignedOverOtherBytes) {
    auto key = parse_machine_seed(std::string(64, '1'));
    ASSERT_TRUE(key);
    std::array<std::uint8_t, nonce_bytes> nonce{};
    // The claim has to be signed before its version is changed: the signature then covers 0.3.20
    // while the body says 0.3.21.
    auto claim = sign_machine_claim(*key, "0.3.20", 1'700'000'000, nonce);
    claim.version = "0.3.21";  // no longer what was signed
    service.script({route("POST", api + "/machines/claim",
                          {{"claim", {{"valid", token_answer(200, std::string(40, 'v'))}, {"invalid", {{"status", 403}}}}}})});
    auto client = build_rollout_client(service.transport());
    ASSERT_TRUE(client);
    // Sent by hand, because rollout_claim_machine makes and signs its own claim and leaves no room
    // to alter it in between. The raw answer also keeps the 403, which that call would turn into
    // its general error text.
    auto answer = client->send(rollout_request("/machines/claim", claim_limit, std::nullopt, records::write_machine_claim(claim)),
                               json_body_cap);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->head.status, 403);
    // This shows that `claim_valid` can be false, which gives the checks for true in the test
    // above their worth.
    EXPECT_EQ(only_request()["claim_valid"], false);
}

}  // namespace
}  // namespace qm::gray_update
