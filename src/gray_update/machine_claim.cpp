/*
 * Makes a signed claim from the version, the current time in whole seconds and a random nonce,
 * posts it without a bearer token, and sorts the answer by status and header before the body is
 * parsed. Only a 200 whose body carries a well-formed token yields a token; a denial and an
 * unverified answer stay apart from failures, because the caller treats them differently.
 */
#include "gray_update/machine_claim.h"

#include <array>
#include <chrono>

#include "gray_update/machine/token_text.h"
#include "gray_update/rollout_client.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace qm::gray_update {

namespace {

std::unexpected<std::string> claim_failed() { return std::unexpected(std::string(rollout_failed_text)); }

}  // namespace

ClaimAnswer read_claim_answer(int status, const net::HttpHeaders& headers) {
    if (status == 200) return ClaimAnswer::token_follows;
    if (status != 204) return ClaimAnswer::refused;
    // Exactly these bytes, given once: anything else proves nothing.
    if (headers.once(machine_claim_header) == "verified-denial") return ClaimAnswer::denied;
    return ClaimAnswer::unverified;
}

ClaimOutcome rollout_claim_machine(const MachineKey& key, std::string_view version, const net::TestTransport& transport,
                                   platform::Clock& clock) {
    std::array<std::uint8_t, nonce_bytes> nonce{};
    if (!platform::fill_random(nonce)) return claim_failed();
    const auto since_epoch = clock.wall_now().time_since_epoch();
    // A time before the epoch would wrap in the unsigned cast below: -1 second would become 2^64 -
    // 1.
    if (since_epoch.count() < 0) return claim_failed();
    const auto issued_at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    const records::MachineClaim claim = sign_machine_claim(key, version, issued_at, nonce);

    auto client = build_rollout_client(transport);
    if (!client) return std::unexpected(client.error());
    const auto request =
        rollout_request("/machines/claim", claim_limit, std::nullopt, records::write_machine_claim(claim));
    auto answer = client->send(request, json_body_cap, [](int status) { return status == 200; });
    if (!answer) return claim_failed();
    switch (read_claim_answer(answer->head.status, answer->head.headers)) {
        case ClaimAnswer::denied:
            return ClaimDenied{};
        case ClaimAnswer::unverified:
            return ClaimUnverified{};
        case ClaimAnswer::refused:
            return claim_failed();
        case ClaimAnswer::token_follows:
            break;
    }
    auto reply = records::parse_enroll_reply(answer->body);
    // The reply has the same form as an enrollment's. The token must be 32 to 256 bytes long, and
    // this is settled before the caller stores it or sends it in a header.
    if (!reply || !is_token_text(reply->token, token_min_length, token_max_length)) return claim_failed();
    return std::move(reply->token);
}

}  // namespace qm::gray_update
