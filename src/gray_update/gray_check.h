#pragma once
// The versions page's check for a gray release: only an enrolled device asks
// (with its enrollment token; never the machine identity or the stable
// channel), under UpdateGate's busy flag. An offer goes through the update
// task's own confirmation, download, signature test and installation, with
// the reports to the rollout service. Blocks on requests and dialogs: the
// command table runs it on the blocking pool, after the window guard.

#include <expected>
#include <string>

#include "framework/app.h"
#include "records/update_records.h"

namespace qm::gray_update {

// The word the page receives: a status of the check, enrollment_invalid (no
// token, or the token refused), declined, or installing; or a sentence.
std::expected<records::RolloutStatus, std::string> check_gray_update(const framework::App& app);

}  // namespace qm::gray_update
