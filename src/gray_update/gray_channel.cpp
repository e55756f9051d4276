/*
 * Carries out the gray channel's part of an update with one stored access: it downloads the
 * installer and reports the outcome to the rollout service. Failures to report a declined or
 * failed update are dropped, while the answer to the installing report goes back to the caller,
 * who needs it to decide whether to go on.
 */
#include "gray_update/gray_channel.h"

#include <cstdint>
#include <optional>

#include "gray_update/gray_download.h"

namespace qm::gray_update {

std::expected<std::string, std::string> GrayChannel::download(const updater::Update& update,
                                                              update_progress::ProgressWindowState& progress,
                                                              const std::function<void()>& body_complete) {
    return download_gray_installer(
        access_, update,
        [&progress](std::uint64_t received, std::optional<std::uint64_t> total) {
            // An unknown total is passed as false with 0, so the flag, not the number, tells
            // whether the size is known.
            update_progress::push_progress(progress, received, total.has_value(), total.value_or(0));
        },
        body_complete);
}

void GrayChannel::report_declined(const updater::Update& update) {
    (void)rollout_report(access_, update.version(), ReportStatus::declined);
}

void GrayChannel::report_failed(const updater::Update& update) {
    (void)rollout_report(access_, update.version(), ReportStatus::failed);
}

std::expected<void, std::string> GrayChannel::report_installing(const updater::Update& update) {
    return rollout_report(access_, update.version(), ReportStatus::installing);
}

}  // namespace qm::gray_update
