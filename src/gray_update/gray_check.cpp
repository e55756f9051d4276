/*
 * Carries one gray check from start to finish: it takes the busy flag, loads the enrollment token,
 * asks for a rollout decision, and hands an offered release to the stable update flow through a
 * GrayChannel. Each step returns early with an error sentence or a final status, so installation
 * is reached only with an offer in hand.
 */
#include "gray_update/gray_check.h"

#include <utility>
#include <variant>

#include "gray_update/gray_channel.h"
#include "gray_update/gray_state.h"
#include "gray_update/gray_texts.h"
#include "gray_update/update_search.h"
#include "stable_update/update_gate.h"
#include "stable_update/update_flow.h"

namespace qm::gray_update {

std::expected<records::RolloutStatus, std::string> check_gray_update(const framework::App& app) {
    using records::RolloutStatus;
    // Passing this test also proves that UpdateGate is registered, which the app.state call below
    // relies on.
    if (!is_gray_supported(app)) return std::unexpected(std::string(unsupported_text));
    // Declared first, so that it is dropped last: the token, the client and the
    // offer are gone before another version operation may start.
    auto busy = stable_update::try_take_busy(app.state<stable_update::UpdateGate>());
    if (!busy) return std::unexpected(std::string(version_busy_text));

    auto enrollment = read_enrollment_token(app);
    if (!enrollment) return std::unexpected(enrollment.error());
    if (!*enrollment) return RolloutStatus::enrollment_invalid;  // nothing is sent
    auto outcome = rollout_check(**enrollment, app_version(app));
    if (!outcome) return std::unexpected(outcome.error());
    auto offer = gray_release_to_update(app, std::move(*outcome));
    if (!offer) return std::unexpected(offer.error());
    if (const auto* status = std::get_if<RolloutStatus>(&*offer)) return *status;

    // The token and client are moved only now, because rollout_check above still needed them;
    // enrollment must not be used after this.
    GrayChannel channel(std::move(**enrollment));
    auto installed = stable_update::install_offered_update(app, std::get<updater::Update>(*offer), channel);
    if (!installed) return std::unexpected(installed.error());
    return *installed == stable_update::InstallOutcome::declined ? RolloutStatus::declined : RolloutStatus::installing;
}

}  // namespace qm::gray_update
