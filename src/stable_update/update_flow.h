#pragma once
// The update task: one version operation that looks for an update, tells the
// user what it found when asked to, and carries an offered update through
// the confirmation, the download with the progress window, the signature
// test and the installation.
//
// Started by the menu item "check-update" and the live window's in-app
// request (interactive), and once by the setup hook (quiet), all in an
// update-capable build only. A start while another version operation runs
// does nothing.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "framework/app.h"
#include "stable_update/stable_update_texts.h"
#include "stable_update/update_gate.h"
#include "update_progress/progress_window.h"
#include "updater/updater.h"

namespace qm::stable_update {

// The verifying phase stays on screen at least this long.
inline constexpr std::chrono::milliseconds min_verifying_time{350};

// What the search found.
struct SearchFailure {
    std::string text;
};
struct NothingToInstall {
    bool enrolled = false;  // the answer came through an enrollment token
};

// What a channel adds to the steps shared by every offered update. The stable
// channel downloads through the updater (which tests the signature) and
// reports to no service.
class OfferChannel {
public:
    virtual ~OfferChannel() = default;
    // Downloads and verifies the installer. Ticks `progress` for every chunk
    // and calls `body_complete` when the whole body is in, before the
    // signature test. The error is the text shown to the user.
    virtual std::expected<std::string, std::string> download(const updater::Update& update,
                                                             update_progress::ProgressWindowState& progress,
                                                             const std::function<void()>& body_complete) = 0;
    // The user declined; after acceptance, the update failed.
    virtual void report_declined(const updater::Update&) {}
    virtual void report_failed(const updater::Update&) {}
    // Right before installing; an error stops the update with its text.
    virtual std::expected<void, std::string> report_installing(const updater::Update&) { return {}; }
};

class StableChannel final : public OfferChannel {
public:
    std::expected<std::string, std::string> download(const updater::Update& update,
                                                     update_progress::ProgressWindowState& progress,
                                                     const std::function<void()>& body_complete) override;
};

struct UpdateOffer {
    updater::Update update;
    std::shared_ptr<OfferChannel> channel;
};

using UpdateSearch = std::variant<SearchFailure, NothingToInstall, UpdateOffer>;

enum class InstallOutcome { declined, installed };

// The stable channel alone: the updater's search and the checks on its find.
UpdateSearch find_stable_update(const framework::App& app);

// The search that chooses the channel. The gray room, above this one, puts
// an enrolled device or one with a machine identity ahead of the stable
// channel (gray_update::find_update) and starts the task with it.
using FindUpdate = UpdateSearch (*)(const framework::App& app);

// Takes `busy` and runs run_update_task on the blocking pool without waiting;
// does nothing while another version operation runs. UpdateGate must be
// registered (fatal otherwise).
void start_update_task(const framework::App& app, bool interactive, FindUpdate find = find_stable_update);

// The task's body; clears `busy` (by dropping the hold) when it ends.
void run_update_task(const framework::App& app, BusyHold busy, bool interactive, FindUpdate find = find_stable_update);

// Asks, and when the user accepts: the progress window, the download, at
// least min_verifying_time in the verifying phase, then the installation.
// The progress window is gone when this returns.
std::expected<InstallOutcome, std::string> install_offered_update(const framework::App& app,
                                                                  const updater::Update& update,
                                                                  OfferChannel& channel);

// A message (one OK button) or, with `confirm`, the question with the
// buttons "更新并重启" and "稍后", on the blocking pool, waited for. True only
// for the accepting button; dialog_failed_text when the dialog task failed.
std::expected<bool, std::string> show_update_dialog(const framework::App& app, std::string text, bool confirm);

// The question for an offered version.
std::string offer_question(std::string_view version);

}  // namespace qm::stable_update
