#pragma once
// The local home's one owner: its phase, its data folder's layout, which
// runtime it runs, and the verbs the rest of the program calls to start it,
// stop it, or do a piece of work while it is stopped.
//
// A start and a verb that stops the home meet like this: every start is made
// for the home's generation as it was when the start was asked for. A verb
// that stops the home moves the generation on, so that a start in flight
// (one that holds ConnectionGate) ends at its next check (its health wait
// asks between probes, and its child is stopped), and waits for that start to
// end before it stops the stored child. A start whose generation is no longer
// current records nothing, saves nothing, opens no live window and leaves no
// child running; starts still waiting at the gate end as soon as they get it.
// A start never blocks on the main thread, so a verb may run from a
// synchronous command.
//
// The work on the home (a backup, a restore, an export or import, an erase,
// a setup) goes one piece at a time, and holds the data folder's lock, so a
// second program on the same folders neither starts a backend there nor
// works on it meanwhile. Starts asked for during a piece of work wait for its
// end; starts asked for in quick succession coalesce, the last one winning.
//
// The owner's state itself (LocalHome, in home_owner_private.h) is the
// bring-up room's alone: every other room goes through the verbs here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bring_up/bring_up_texts.h"
#include "bring_up/home_failure.h"
#include "bring_up/home_work.h"
#include "framework/app.h"
#include "framework/builder.h"
#include "places/disk_rule.h"
#include "places/home_layout.h"
#include "places/home_phase.h"
#include "platform/files.h"

namespace qm::bring_up {

using places::HomePhase;

// Registers the owner's state while the application is built.
framework::Builder& manage_local_home(framework::Builder& builder);

// How long taking the data folder waits for another program's moment on it
// before the folder counts as held elsewhere (2 s unless set).
void set_folder_wait(const framework::App& app, std::chrono::milliseconds wait);

HomePhase home_phase(const framework::App& app);

// The data folder's layout; the framework's text when the folder is unknown.
std::expected<places::HomeLayout, std::string> home_layout(const framework::App& app);

// Whether the resources hold a runtime this program runs.
bool runtime_installed(const framework::App& app);

// Runs `change` (a change of the saved wish to run the home, and what
// follows from it here) while this program holds the data folder, for that
// moment if nothing else holds it: a program that does not hold the folder
// changes no wish of the program that does. Refused with
// folder_in_use_elsewhere, before `change` runs, while another program holds
// it for longer than a moment. Never on the main thread.
std::expected<void, std::string> with_folder_held(const framework::App& app,
                                                  const std::function<std::expected<void, std::string>()>& change);

// What a killed run of ours left on the data folder put right at launch, on
// the blocking lane in turn, when no other program holds the folder and no
// start of ours is under way (a start puts it right itself): for a home the
// saved wish keeps stopped or held, or one not started at launch. A cut
// restore's home is put back then, not at the next start. The folder is let
// go afterwards unless something else of ours holds it by then. Once it
// finds something the killed run left still running and waits for it, the
// settle is a piece of work (HomeWork::settle) until it is over, as is a
// start's own wait for it.
void settle_home_at_launch(const framework::App& app);

// Every `interval` on the application's clock while it runs, checks that
// the data folder's lock this program holds is on the file the lock file's
// path names, and takes that one again if not (a lock is a file's, not a
// name's: a removed or replaced lock file would let a second program take
// the home). While another program holds the new file, the home runs on and
// the next look tries again.
void keep_folder_lock_named(const framework::App& app, std::chrono::milliseconds interval);

// When settling the data folder last put a cut restore's home back (on the
// application's clock, in milliseconds); none once a window was told with
// `take`, or when nothing was put back.
std::optional<std::uint64_t> put_back_notice(const framework::App& app, bool take = false);

// A start asked for while a setup runs (the first one has not saved the
// home as set up yet): recorded as during any other work, so that the
// setup's own start stands for it. Whether a setup runs.
bool start_home_with_setup(const framework::App& app);

// The busy text while a piece of work runs, for a verb that checks before it
// asks the user anything.
std::optional<std::string> work_in_progress_text(const framework::App& app);

// The piece of work in progress, if any (the shell's status names it).
std::optional<HomeWork> work_in_progress(const framework::App& app);

// Calls off the start in flight without waiting for it or stopping anything:
// the generation moves on as a stop moves it, so the start ends at its next
// check. Never blocks; the main thread may call it.
void call_off_starts(const framework::App& app);

// Whether a backend runs from the home in this phase, or is on its way.
bool in_use(HomePhase phase);

// Sets the phase and tells the phase listeners (the shell shows the status).
void set_home_phase(const framework::App& app, HomePhase phase);

// Whether a start runs the home whatever the saved wish says (the menu's
// connect, choosing the local home), or only unless the wish keeps a home
// set up stopped or held, read again once the start holds the data folder.
enum class StartAs { asked, wished };

// Starts the home on a thread of its own and returns at once; while a piece
// of work runs, once it has ended (unless it says otherwise).
void start_home(const framework::App& app, bool open_live, StartAs as = StartAs::asked);

// The start on the calling thread (the reach task), never the main thread;
// answers when it is over. Refused while a piece of work runs.
std::expected<void, std::string> start_home_now(const framework::App& app, bool open_live);

// Stops the home: ends a start in flight, stops the child and lets go of the
// data folder (unless a piece of work holds it; the work then starts nothing
// at its end). `mark`: the phase it is left in and told (none: as it is).
void stop_home(const framework::App& app, std::optional<HomePhase> mark = HomePhase::stopped);

// How long a verb waits for a start in flight to end. Past it the verb goes
// on: the start, no longer current, still records nothing and stops its child.
inline constexpr std::chrono::milliseconds start_end_limit{15'000};

// The home before an installer runs or the program exits: a start in flight
// ends, the stopping listeners run (the connectors, the tailnet refresher),
// then the child stops; the phase is left as it is.
void stop_home_services(const framework::App& app);

// After stop_home_services when the program goes on after all (an installer
// that could not start): the resuming listeners run (the connectors start
// again), then the home starts if `start` says so.
enum class Resume { services_only, home, home_with_live_window };
void resume_home_services(const framework::App& app, Resume start);

// The home stopped for a piece of work, which holds the home and its data
// folder until this goes. Then the home starts again (with the live window)
// if it ran or was starting when it was stopped, or if the work asked for it,
// unless the work said to leave it stopped, a stop came meanwhile, or the
// program is exiting. A start asked for during the work happens then, unless
// the work said either way. Whatever way the work ends, this holds.
class StoppedHome {
public:
    StoppedHome(StoppedHome&& other) noexcept;
    StoppedHome& operator=(StoppedHome&&) = delete;
    ~StoppedHome();

    bool was_running() const { return was_running_; }
    // The work took the home away (an export, an erase): it stays stopped.
    void keep_stopped() { restart_ = false; }
    // The work made a new home (a restore): it starts whether it ran or not.
    void start_afterwards() { restart_ = true; }
    // The start that is part of the work (a setup's), on the calling thread,
    // never the main thread. Once it has started the home, nothing starts it
    // again at the work's end.
    std::expected<void, std::string> start_now(bool open_live);

private:
    friend std::expected<StoppedHome, WorkRefusal> claim_home_for_work(const framework::App& app, HomeWork work,
                                                                       std::optional<HomePhase> mark,
                                                                       const std::optional<std::filesystem::path>& writes_in);
    StoppedHome(const framework::App& app, bool was_running, std::uint64_t generation);
    std::optional<framework::App> app_;  // none once moved from
    bool was_running_;
    std::optional<bool> restart_;  // none: as it was, or as a start asked for meanwhile says
    std::uint64_t generation_;
};

// Claims the home for `work`: refused while another piece of work runs, or
// while another program uses the data folder, or, for work that writes in
// `writes_in` (a folder in the data folder, or the data folder), while the
// disk there refuses a write as read-only or full (data_disk_refusal), or
// when the claim record (naming this program until the home runs again)
// cannot be written: then nothing is stopped. Otherwise ends a start in
// flight, stops the child, leaves the phase as `mark` says and holds the data
// folder; see StoppedHome.
[[nodiscard]] std::expected<StoppedHome, WorkRefusal> claim_home_for_work(
    const framework::App& app, HomeWork work, std::optional<HomePhase> mark = HomePhase::stopped,
    const std::optional<std::filesystem::path>& writes_in = std::nullopt);

// For tests: `hold` is called at each moment of a piece of work that stops
// the home (WorkMoment), on the work's thread. Set it before any work begins.
void hold_work_at(const framework::App& app, std::function<void(WorkMoment)> hold);

// How the disk under `folder` (the nearest folder of it that exists, up to
// the data folder) refused a trial write there, as read-only or full, with
// the disk's own sentence naming the data folder; none when it takes it or
// refuses it for another reason, which the verb then meets as it always has.
struct DataDiskRefusal {
    places::DiskRefusal disk;
    std::string text;
};
std::optional<DataDiskRefusal> data_disk_refusal(const places::HomeLayout& layout, const std::filesystem::path& folder);

}  // namespace qm::bring_up
