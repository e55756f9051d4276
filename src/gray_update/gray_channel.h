#pragma once
// The gray channel's share of installing an offered update: the installer is
// fetched with the token that found the offer, and the rollout service hears
// with that token what became of the offer (declined; installing; failed).
// The steps around them are the update task's, shared with the stable
// channel.

#include <expected>
#include <functional>
#include <string>

#include "gray_update/rollout_client.h"
#include "stable_update/update_flow.h"
#include "update_progress/progress_window.h"
#include "updater/updater.h"

namespace qm::gray_update {

class GrayChannel final : public stable_update::OfferChannel {
public:
    explicit GrayChannel(RolloutAccess access) : access_(std::move(access)) {}

    // download_gray_installer with its progress on the progress window.
    std::expected<std::string, std::string> download(const updater::Update& update,
                                                     update_progress::ProgressWindowState& progress,
                                                     const std::function<void()>& body_complete) override;
    // The service's answer to these two changes nothing the user sees.
    void report_declined(const updater::Update& update) override;
    void report_failed(const updater::Update& update) override;
    // A 409 means the rollout was paused or withdrawn: rollout_stopped_text,
    // and nothing is installed.
    std::expected<void, std::string> report_installing(const updater::Update& update) override;

private:
    RolloutAccess access_;
};

}  // namespace qm::gray_update
