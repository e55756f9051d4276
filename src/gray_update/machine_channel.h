#pragma once
// The gray channel of a copy that is not enrolled with a code but has a
// machine identity: the stored machine token, or a token won with a signed
// claim, asks the rollout service for a release. The update task's search
// uses it when there is no enrollment; a device that has no identity, or
// whose first claim does not admit it, stays on the stable channel.
//
// Holds machine.lock from the first read of the token file to the end, across
// the claim and the check. Blocks on files and requests.

#include <expected>
#include <string>
#include <variant>

#include "framework/app.h"
#include "gray_update/rollout_client.h"

namespace qm::gray_update {

// No machine-seed and no machine-token, or a first claim that was denied,
// unverified or failed, or a re-claim that was denied: the stable channel.
struct NoMachineIdentity {};

// The machine token that made the check, and what the check answered.
struct MachineCheck {
    RolloutAccess access;
    CheckResult outcome;
};

// Failures are the sentences shown by an interactive check.
using MachineChannelResult = std::expected<std::variant<NoMachineIdentity, MachineCheck>, std::string>;

MachineChannelResult check_with_machine_identity(const framework::App& app);

}  // namespace qm::gray_update
