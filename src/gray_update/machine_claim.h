#pragma once
// The signed machine claim: this computer proves its machine identity to the
// rollout service, which answers with a machine token, a verified denial, or
// neither. The caller holds the machine lock for the whole identity step.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "gray_update/machine/machine_identity.h"
#include "net/https_client.h"
#include "platform/clock.h"

namespace qm::gray_update {

// The service verified the claim and refused it.
struct ClaimDenied {};
// A 204 answer without the verified-denial mark.
struct ClaimUnverified {};

// The machine token, a denial, an unverified answer, or rollout_failed_text.
using ClaimOutcome = std::expected<std::variant<std::string, ClaimDenied, ClaimUnverified>, std::string>;

// What a claim answer's status and headers say, before any body is read.
enum class ClaimAnswer { token_follows, denied, unverified, refused };
ClaimAnswer read_claim_answer(int status, const net::HttpHeaders& headers);

// Signs a claim for the running version with a fresh nonce and the current
// time on `clock`, sends it (through `transport` in a test) and reads the
// answer. Blocks for the request.
ClaimOutcome rollout_claim_machine(const MachineKey& key, std::string_view version, const net::TestTransport& transport,
                                   platform::Clock& clock);

}  // namespace qm::gray_update
