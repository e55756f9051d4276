#include "bring_up/backend_watch.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "backend/backend_state.h"
#include "backend/backend_texts.h"
#include "bring_up/backend_events.h"
#include "bring_up/home_failure.h"
#include "bring_up/home_owner_private.h"
#include "platform/files.h"
#include "platform/held_process.h"
#include "platform/unique_fd.h"
#include "work/detached_thread.h"

namespace qm::bring_up {

namespace {

std::atomic<std::size_t> running_watches{0};

// How often the watch looks whether the program exits or the home moved on,
// and, without a descriptor to wait on, whether the child has ended.
constexpr std::chrono::milliseconds look_again{500};

// Once the child has ended: whether the watch is over, and the failure told.
bool look(const framework::App& app, std::uint32_t pid, std::uint64_t generation,
          const std::filesystem::path& log_file, bool seen_ended) {
    LocalHome& home = local_home(app);
    // A verb of ours moved the home on before it ended the child.
    if (app.exiting() || !home.is_current(generation)) return true;
    bool failed = false;
    const auto end = backend::stored_child_end(
        app.state<backend::Backend>(), pid, [&](const platform::ExitStatus& status) {
            if (app.exiting() || !home.is_current(generation)) return;
            // Best effort: the home is failing whether or not its log takes the line.
            platform::append_to_file(log_file, std::string(backend::backend_ended_head) + status.to_string() +
                                                   std::string(backend::backend_ended_tail) + "\n");
            failed = home.set_phase(HomePhase::failing, generation,
                                    failure_as_told(app, HomeFailureNote{.why = places::HomeFailure::ended}));
            if (failed) home.backend_down();
        });
    // Told outside the child lock: a listener may ask for the child.
    if (failed) backend_events(app).report_phase(app, HomePhase::failing);
    // A restart took the child away; or, when its descriptor says it ended,
    // the stored child still running is another.
    return !end.stored || end.ended || seen_ended;
}

}  // namespace

void watch_backend(const framework::App& app, std::uint32_t pid, std::uint64_t generation,
                   std::filesystem::path log_file) {
    // Opened now, while the child is stored: it names that child for as long as it lives.
    std::optional<platform::UniqueFd> pidfd = backend::stored_child_pidfd(app.state<backend::Backend>(), pid);
    // Without a descriptor it is looked at every while: a hold on nothing never shows ended.
    platform::HeldProcess child(static_cast<pid_t>(pid), pidfd ? std::move(*pidfd) : platform::UniqueFd());
    ++running_watches;
    // Holds the application only while it looks, so that the watch never
    // keeps an application (and with it the child) alive.
    work::spawn_detached("backend watch", [weak = framework::WeakApp(app), pid, generation,
                                           log_file = std::move(log_file), child = std::move(child)] {
        for (bool over = false; !over;) {
            const bool ready = child.wait_until(std::chrono::steady_clock::now() + look_again);
            const std::optional<framework::App> app = weak.lock();
            over = !app || look(*app, pid, generation, log_file, ready);
        }
        --running_watches;
    });
}

std::size_t backend_watches_running() { return running_watches.load(); }

}  // namespace qm::bring_up
