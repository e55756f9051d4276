#pragma once
// Which channel the update task asks: an enrolled device asks the rollout
// service with its enrollment token; otherwise, in the update-capable build, a
// device with a machine identity asks with its machine token; otherwise, or
// when the machine identity does not admit the device, the stable channel.
// A gray offer becomes the updater's update object here, so that the steps
// after it are the same for both channels.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "framework/app.h"
#include "gray_update/gray_texts.h"
#include "gray_update/rollout_client.h"
#include "records/update_records.h"
#include "stable_update/update_flow.h"
#include "updater/updater.h"

namespace qm::gray_update {

// A validated offer judged by the updater: the update when the offered
// version is newer than this copy, else no_update; a status passes through.
// Errors: the updater cannot be built (its text), or it cannot read the
// offer as a release (gray_manifest_invalid_text).
using GrayOffer = std::variant<updater::Update, records::RolloutStatus>;
std::expected<GrayOffer, std::string> gray_release_to_update(const framework::App& app, CheckResult outcome);

// The update task's search, in the order above. Blocks on files and requests.
stable_update::UpdateSearch find_update(const framework::App& app);

// What UpdateStarter starts: the update task with find_update.
void start_update_task(const framework::App& app, bool interactive);

}  // namespace qm::gray_update
