/*
 * Runs an update from the search to the installer, with the busy flag held throughout.
 * start_update_task takes the flag and queues run_update_task, which calls the given search and
 * acts on the variant it returns. An offer goes to install_offered_update, which asks the user,
 * opens the progress window and passes both to the download and installation steps. Those steps
 * block on further pool tasks, so they must not run on the main thread. Errors travel upwards as
 * user texts and are shown in one place, at the end of run_update_task.
 */
#include "stable_update/update_flow.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "shell/update_prompt.h"
#include "stable_update/installing.h"
#include "stable_update/stable_channel.h"

namespace qm::stable_update {

namespace {

using update_progress::UpdatePhase;

// Compares b with the room left above a, since a + b itself would wrap. With a five below the
// maximum and b = 10, 10 > 5 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A message without a question; its outcome does not matter to the caller.
std::expected<bool, std::string> tell(const framework::App& app, std::string_view text) {
    return show_update_dialog(app, std::string(text), false);
}

// The steps behind the progress window, which the caller opened and closes.
std::expected<InstallOutcome, std::string> download_and_install(const framework::App& app,
                                                                const updater::Update& update, OfferChannel& channel,
                                                                update_progress::ProgressWindowState& progress) {
    platform::Clock& clock = app.clock();
    // Set again when the body is complete, so after a successful download it marks the start of
    // the verifying phase and the transfer time does not count.
    auto phase_changed = clock.monotonic_now();
    auto bytes = channel.download(update, progress, [&] {
        update_progress::push_progress_phase(progress, UpdatePhase::verifying);
        phase_changed = clock.monotonic_now();
    });
    if (!bytes) {
        channel.report_failed(update);
        return std::unexpected(bytes.error());
    }

    const auto shown_for = clock.monotonic_now() - phase_changed;
    if (shown_for < min_verifying_time) {
        // If verifying took 120 ms, the remaining 230 ms are slept. The task may hold clock by
        // reference because join waits for it.
        const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(min_verifying_time - shown_for);
        (void)app.runtime().spawn_blocking([&clock, rest] { clock.sleep_for(rest); }).join();
    }

    // Asked before the phase moves on: a refusal by the channel ends the update with the installer
    // not yet started.
    if (auto reported = channel.report_installing(update); !reported) return std::unexpected(reported.error());
    update_progress::push_progress_phase(progress, UpdatePhase::installing);

    auto installed = app.runtime()
                         .spawn_blocking([app, update, payload = std::move(*bytes)]() mutable {
                             // The payload is moved on, not copied, which is why the lambda is
                             // mutable.
                             return install_stable_update(app, update, std::move(payload));
                         })
                         .join();
    // The outer layer tells whether the task itself completed, the inner one whether the
    // installation did. An inner error brings its own text; a failed task has none and gets
    // install_task_failed_text.
    if (installed && *installed) return InstallOutcome::installed;
    channel.report_failed(update);
    return std::unexpected(installed ? installed->error() : std::string(install_task_failed_text));
}

}  // namespace

std::expected<std::string, std::string> StableChannel::download(const updater::Update& update,
                                                                update_progress::ProgressWindowState& progress,
                                                                const std::function<void()>& body_complete) {
    std::uint64_t received = 0;
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> declared) {
        received = saturating_add(received, length);
        // A declared length counts only while it is not zero and not below what has arrived: with
        // 1000 declared and 1200 received, the tick goes out without a total.
        const bool has_total = declared && *declared != 0 && *declared >= received;
        update_progress::push_progress(progress, received, has_total, has_total ? *declared : 0);
    };
    // Covers the transfer and the signature test, so both kinds of failure end in the same text.
    auto bytes = update.download(on_chunk, body_complete);
    if (!bytes) return std::unexpected(std::string(download_failed_text));
    return std::move(*bytes);
}

std::string offer_question(std::string_view version) {
    std::string question(offer_question_head);
    question.append(version).append(offer_question_tail);
    return question;
}

std::expected<bool, std::string> show_update_dialog(const framework::App& app, std::string text, bool confirm) {
    auto shown = app.runtime()
                     .spawn_blocking([app, text = std::move(text), confirm] {
                         return shell::versions_dialog_task(app, text, confirm);
                     })
                     .join();
    if (!shown) return std::unexpected(std::string(dialog_failed_text));
    return *shown;
}

void start_update_task(const framework::App& app, bool interactive, FindUpdate find) {
    auto busy = try_take_busy(app.state<UpdateGate>());
    if (!busy) return;
    // The hold travels with the task: if the task never runs, dropping it
    // clears the flag all the same.
    app.runtime().spawn_blocking([app, busy = std::make_shared<BusyHold>(std::move(*busy)), interactive, find] {
        // Moving the hold out leaves the shared one empty, so its later destruction does not clear
        // the flag a second time.
        run_update_task(app, std::move(*busy), interactive, find);
    });
}

void run_update_task(const framework::App& app, BusyHold busy, bool interactive, FindUpdate find) {
    // Held to the end of the task; dropping it clears the flag, whatever happens below.
    [[maybe_unused]] const BusyHold held = std::move(busy);
    UpdateSearch found = find(app);
    if (auto* failure = std::get_if<SearchFailure>(&found)) {
        // A quiet check keeps its failure to itself; the user did not ask for it.
        if (interactive) (void)tell(app, failure->text);
    } else if (auto* nothing = std::get_if<NothingToInstall>(&found)) {
        if (interactive) {
            // If the message cannot be shown, one more dialog is tried with dialog_failed_text,
            // and the outcome of that one is ignored.
            if (!tell(app, nothing->enrolled ? no_gray_update_text : up_to_date_text)) (void)tell(app, dialog_failed_text);
        }
    } else {
        auto& offer = std::get<UpdateOffer>(found);
        // Once an update is offered, a quiet check speaks as an interactive one.
        auto outcome = install_offered_update(app, offer.update, *offer.channel);
        // Declining is an outcome, not an error, so it ends the task without a further message.
        if (!outcome) (void)tell(app, outcome.error());
    }
}

UpdateSearch find_stable_update(const framework::App& app) {
    auto found = check_stable_update(app);
    if (!found) return SearchFailure{found.error()};
    if (!*found) return NothingToInstall{false};
    return UpdateOffer{std::move(**found), std::make_shared<StableChannel>()};
}

std::expected<InstallOutcome, std::string> install_offered_update(const framework::App& app,
                                                                  const updater::Update& update,
                                                                  OfferChannel& channel) {
    auto accepted = show_update_dialog(app, offer_question(update.version()), true);
    // A dialog that failed is not a refusal: the channel gets no report_declined for it.
    if (!accepted) return std::unexpected(std::string(dialog_failed_text));
    if (!*accepted) {
        channel.report_declined(update);
        return InstallOutcome::declined;
    }

    auto progress = update_progress::open_update_progress(app, update.version());
    auto outcome = download_and_install(app, update, channel, *progress);
    // Installed: the program is on its way out and the window goes with it.
    if (outcome && *outcome == InstallOutcome::installed) {
        progress.reset();
    } else {
        // Unlike the plain reset, this waits for the window's builder and closes on the main
        // thread, so the window is gone before the caller shows the error.
        update_progress::close_update_progress(std::move(progress));
    }
    return outcome;
}

}  // namespace qm::stable_update
