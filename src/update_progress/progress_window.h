#pragma once
// The update progress window: a small hidden window on update-progress.html
// that the update flows feed with download ticks and phase changes. The page
// learns the progress only through a script that sets
// window.__quillmarUpdateProgress and dispatches "quillmar-update-progress".
//
//   auto progress = open_update_progress(app, "0.3.21");  // returns at once
//   push_progress(*progress, received, true, total);      // every chunk; throttled
//   push_progress_phase(*progress, UpdatePhase::verifying);
//   progress.reset();                                     // destroys the window, later
//   close_update_progress(std::move(progress));           // or: returns once it is gone
//
// The update flow holds the only strong reference; the task that builds the
// window and the window's page-load hook hold weak ones, so releasing the
// state is what ends the window, whenever that happens.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "net/url.h"
#include "platform/clock.h"
#include "platform/poison_lock.h"
#include "records/update_records.h"
#include "work/runtime.h"

namespace qm::update_progress {

using records::UpdatePhase;

inline constexpr std::string_view progress_label_prefix = "update-progress-";
inline constexpr std::string_view progress_page = "update-progress.html";
inline constexpr std::string_view progress_event = "quillmar-update-progress";
// Download ticks reach the page at most this often.
inline constexpr std::chrono::milliseconds tick_interval{100};

// One snapshot, as the page receives it.
struct UpdateProgress {
    std::string version;
    UpdatePhase phase = UpdatePhase::downloading;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};

struct ProgressFields {
    UpdateProgress snapshot;
    std::optional<platform::Clock::Monotonic> last_sent;  // the last download tick pushed
    bool loaded = false;  // the page has finished loading and not started another load since
};

// The shared state of one progress window. Releasing the last strong
// reference destroys the window.
class ProgressWindowState {
public:
    ProgressWindowState(framework::App app, std::string label, UpdateProgress snapshot);
    ~ProgressWindowState();
    ProgressWindowState(const ProgressWindowState&) = delete;
    ProgressWindowState& operator=(const ProgressWindowState&) = delete;

    const framework::App& app() const { return app_; }
    const std::string& label() const { return label_; }
    // The fields behind the state's one lock. An operation that fails while
    // holding it leaves the state broken: every later push does nothing.
    platform::PoisonLock<ProgressFields>& fields() { return fields_; }

    // The task that builds the window, once it is spawned.
    const std::optional<work::TaskHandle<void>>& building() const { return building_; }
    void set_building(work::TaskHandle<void> task) { building_ = std::move(task); }

private:
    framework::App app_;
    std::string label_;
    platform::PoisonLock<ProgressFields> fields_;
    std::optional<work::TaskHandle<void>> building_;
};

// Creates the state for `version` (downloading, nothing received, no total)
// and starts building its window on the blocking pool; returns at once.
std::shared_ptr<ProgressWindowState> open_update_progress(const framework::App& app, std::string_view version);

// Lets go of the flow's reference and returns once the window is gone, built
// or not, so that whatever the caller shows next never sits beside it. Waits
// for the blocking pool and the main thread: never call it on the main thread.
void close_update_progress(std::shared_ptr<ProgressWindowState> state);

// A download tick: the running count and, when has_total, the announced size.
// Only while downloading; the count never goes down; a total of 0 or none
// keeps the one known, and a total below the count is dropped. Pushed when
// the page is loaded and tick_interval has passed since the last pushed tick.
void push_progress(ProgressWindowState& state, std::uint64_t received, bool has_total, std::uint64_t total);

// Moves the phase forward (an equal or earlier one is ignored) and pushes it
// at once when the page is loaded.
void push_progress_phase(ProgressWindowState& state, UpdatePhase phase);

// "window.__quillmarUpdateProgress=" + the snapshot as compact JSON +
// ";window.dispatchEvent(new Event('quillmar-update-progress'));", or none
// when the snapshot cannot be written.
std::optional<std::string> progress_script(const UpdateProgress& snapshot);

// Runs the script in the state's window, found by label; posted, never waited for.
void eval_progress(const ProgressWindowState& state, const std::optional<std::string>& script);

// The window's page-load hook: a started load of the progress page holds
// pushes back; a finished one re-sends the latest snapshot and shows the window.
void reinject_progress(ProgressWindowState& state, const framework::Window& window, std::string_view url,
                       bool finished);

// Exactly the progress page on the app origin: path "/update-progress.html"
// and no query, fragment, user name, password or port.
bool is_update_progress_page(const net::Url& url);

// The window's navigation guard: "about:blank" and the progress page only.
bool guard_progress_navigation(const net::Url& url);

// Blocking-pool bodies: build the window for the state (unless it is already
// released), and destroy the window of a released state.
void show_update_progress_window(const framework::App& app, const std::string& label,
                                 const std::string& initial_script, std::weak_ptr<ProgressWindowState> state);
void window_message_task(const framework::App& app, const std::string& label);

}  // namespace qm::update_progress
