/*
 * Chooses which channel answers a search for an update. A stored enrollment token settles it for
 * the gray channel; without one, a supported device tries its machine identity, and the stable
 * channel is asked when neither applies. Both gray paths go through the same conversion into an
 * offer, a failure or nothing to install, and the whole choice is handed to the stable update task
 * as its search function.
 */
#include "gray_update/update_search.h"

#include <memory>
#include <utility>

#include "gray_update/gray_channel.h"
#include "gray_update/gray_state.h"
#include "gray_update/machine_channel.h"
#include "stable_update/stable_channel.h"

namespace qm::gray_update {
namespace {

using stable_update::NothingToInstall;
using stable_update::SearchFailure;
using stable_update::UpdateOffer;
using stable_update::UpdateSearch;

// What a check through the gray channel means for the task; `enrolled` when
// the token was the enrollment token.
UpdateSearch gray_search(const framework::App& app, CheckResult outcome, RolloutAccess access, bool enrolled) {
    auto offer = gray_release_to_update(app, std::move(outcome));
    if (!offer) return SearchFailure{offer.error()};
    if (auto* update = std::get_if<updater::Update>(&*offer))
        return UpdateOffer{std::move(*update), std::make_shared<GrayChannel>(std::move(access))};
    // The enrollment file stays: the versions window is where a device leaves.
    if (std::get<records::RolloutStatus>(*offer) == records::RolloutStatus::enrollment_invalid)
        return SearchFailure{std::string(enrolled ? rollout_failed_text : check_unavailable_text)};
    // The remaining statuses, such as paused or up_to_date, end here and do not lead to a stable
    // search.
    return NothingToInstall{enrolled};
}

}  // namespace

std::expected<GrayOffer, std::string> gray_release_to_update(const framework::App& app, CheckResult outcome) {
    if (auto* status = std::get_if<records::RolloutStatus>(&outcome)) return *status;
    // Built for the same platform name that validation requires of the release's only entry.
    auto updater = stable_update::build_updater(app, gray_platform);
    if (!updater) return std::unexpected(updater.error());
    auto found = updater->update_from_manifest(std::move(std::get<records::Value>(outcome)));
    if (!found) return std::unexpected(std::string(gray_manifest_invalid_text));
    // A valid release can still hold nothing for this copy to install; it then reads like a check
    // that offered none.
    if (!*found) return records::RolloutStatus::no_update;
    return std::move(**found);
}

UpdateSearch find_update(const framework::App& app) {
    auto enrollment = read_enrollment_token(app);
    // Falling through here could put an enrolled device on the stable channel just because its
    // token could not be read.
    if (!enrollment) return SearchFailure{std::string(check_unavailable_text)};
    if (*enrollment) {
        auto outcome = rollout_check(**enrollment, app_version(app));
        if (!outcome) return SearchFailure{outcome.error()};
        return gray_search(app, std::move(*outcome), std::move(**enrollment), true);
    }
    if (is_gray_supported(app)) {
        auto machine = check_with_machine_identity(app);
        // Only NoMachineIdentity leads on to the stable channel; an error ends the search.
        if (!machine) return SearchFailure{machine.error()};
        if (auto* check = std::get_if<MachineCheck>(&*machine))
            return gray_search(app, std::move(check->outcome), std::move(check->access), false);
    }
    return stable_update::find_stable_update(app);
}

void start_update_task(const framework::App& app, bool interactive) {
    stable_update::start_update_task(app, interactive, find_update);
}

}  // namespace qm::gray_update
