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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bring_up/bring_up_texts.h"
#include "framework/app.h"
#include "places/home_layout.h"
#include "places/home_phase.h"
#include "platform/files.h"

namespace qm::bring_up {

using places::HomePhase;

// A piece of work on the home. One runs at a time; while it runs, no backend
// runs from the data folder and starts asked for meanwhile wait for its end.
enum class HomeWork { backup, restore, export_home, import_home, erase, setup };

// What the user reads when a verb finds `work` running.
std::string home_busy_text(HomeWork work);

// What a start is given when it is admitted: the home's generation then, and
// its place among the starts asked for.
struct StartTicket {
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    // Whether a later start may stand in for it: only for a start nobody
    // waits on; a caller that waits gets its own start's outcome.
    bool coalesces = false;
};

// The managed state: the phase, the generation, the piece of work in
// progress and the data folder's lock.
//
// The lock's lifetime is decided here alone: the folder is held while a
// piece of work uses it, a start is admitted and has not ended, or a backend
// of ours runs from it, and let go the moment none of these is left.
class LocalHome {
public:
    LocalHome() = default;
    LocalHome(const LocalHome&) = delete;
    LocalHome& operator=(const LocalHome&) = delete;

    HomePhase phase() const;
    std::uint64_t generation() const;
    bool is_current(std::uint64_t generation) const { return this->generation() == generation; }
    // Moves the generation on: every start asked for before is overridden,
    // a start asked for during the work is forgotten, and a piece of work in
    // progress no longer starts the home at its end.
    void advance();
    // Sets the phase, unless `only_for` is given and is no longer current;
    // whether it was set.
    bool set_phase(HomePhase phase, std::optional<std::uint64_t> only_for = std::nullopt);

    // A start admitted and not yet ended. While one lives, the home counts as
    // in use (a claim stops it and starts the home again afterwards) and the
    // data folder stays held once taken.
    class Admitted {
    public:
        Admitted(Admitted&& other) noexcept : home_(std::exchange(other.home_, nullptr)), ticket_(other.ticket_) {}
        Admitted& operator=(Admitted&&) = delete;
        ~Admitted();
        const StartTicket& ticket() const { return ticket_; }

    private:
        friend class LocalHome;
        Admitted(LocalHome& home, StartTicket ticket) : home_(&home), ticket_(ticket) {}
        LocalHome* home_;
        StartTicket ticket_;
    };

    // A start asked for now. While a piece of work runs, the start waits for
    // the work's end instead, and none is given.
    std::optional<Admitted> admit_start(bool open_live);
    // A start whose caller waits for it: refused with the work in progress
    // while one runs.
    std::expected<Admitted, HomeWork> admit_start_now(bool open_live);
    // The start a piece of work makes itself, admitted whatever runs.
    Admitted admit_start_for_work(bool open_live);
    // Whether a start asked for after the one numbered `sequence` does what
    // that one would: the later one wins, and this one ends without a child.
    bool superseded(std::uint64_t sequence, bool open_live) const;

    // A start that holds ConnectionGate counts itself in flight for as long
    // as this lives; it asks whether it is current only afterwards.
    class InFlight {
    public:
        explicit InFlight(LocalHome& home);
        ~InFlight();
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

    private:
        LocalHome& home_;
    };
    // Waits until no start is in flight, at most `limit`; whether none is.
    bool wait_for_starts(std::chrono::milliseconds limit);

    // Takes the data folder's lock unless this program holds it already.
    std::expected<void, platform::FileLock::Error> hold_folder(const std::filesystem::path& lock_file);
    // Whether another program holds the data folder now (this one does not).
    bool held_elsewhere(const std::filesystem::path& lock_file) const;
    // Whether this program holds the data folder.
    bool holds_folder() const;
    // A backend of ours was stored and runs from the folder; and it stopped
    // or ended. The folder is let go of once nothing else holds it.
    void backend_up();
    void backend_down();
    bool backend_runs() const;

    // The piece of work in progress, if any.
    std::optional<HomeWork> work() const;
    // Claims the home for `work` and moves the generation on in the same
    // step, so that a stop asked for from here on is seen at the work's end;
    // the generation the work then belongs to and whether the home was in
    // use (running, starting, or a start admitted and not ended, which the
    // new generation calls off), or the work already running.
    struct Claim {
        std::uint64_t generation = 0;
        bool was_in_use = false;
    };
    std::expected<Claim, HomeWork> claim_work(HomeWork work);
    // Ends the claim and says whether the home starts now, and with the live
    // window, admitting that start in the same step: with `restart` true
    // while the generation is still `generation` (no stop came in between)
    // or a start was asked for after the last stop; with `restart` false
    // never; without `restart` when a start was asked for during the work.
    // Never while the program exits.
    struct WorkEnd {
        std::optional<Admitted> start;
        bool open_live = false;
    };
    WorkEnd end_work(std::optional<bool> restart, std::uint64_t generation, bool exiting);

private:
    Admitted admit_locked(bool open_live, bool coalesces);
    void start_ended();
    // Lets go of the folder when no work, admitted start or backend holds it.
    void settle_locked();

    mutable std::mutex m_;
    std::condition_variable starts_ended_;
    HomePhase phase_ = HomePhase::off;
    std::uint64_t generation_ = 0;
    std::size_t in_flight_ = 0;
    // Starts admitted and not yet ended.
    std::size_t admitted_ = 0;
    // Whether a backend of ours was stored and has not stopped since.
    bool backend_up_ = false;
    // The number of the latest start asked for, and whether it opens the live window.
    std::uint64_t start_sequence_ = 0;
    bool latest_start_opens_live_ = false;
    std::optional<HomeWork> work_;
    // Whether a start was asked for while the work runs, after the last stop;
    // the work's end then starts the home, with the live window.
    bool start_waiting_ = false;
    // Held while a backend runs from the data folder, a start is on its way
    // or a piece of work uses it, so that no second program starts a backend
    // on the same home or works on it meanwhile.
    std::optional<platform::FileLock> folder_lock_;
};

// The application's LocalHome; fatal when it was never registered.
LocalHome& local_home(const framework::App& app);
HomePhase home_phase(const framework::App& app);

// The data folder's layout; the framework's text when the folder is unknown.
std::expected<places::HomeLayout, std::string> home_layout(const framework::App& app);

// Whether the resources hold a runtime this program runs.
bool runtime_installed(const framework::App& app);

// Whether another program holds the data folder, so that a verb that would
// change the home's wish there must leave it as it is.
bool folder_held_elsewhere(const framework::App& app);

// The busy text while a piece of work runs, for a verb that checks before it
// asks the user anything.
std::optional<std::string> work_in_progress_text(const framework::App& app);

// Whether a backend runs from the home in this phase, or is on its way.
bool in_use(HomePhase phase);

// Sets the phase and tells the phase listeners (the shell shows the status).
void set_home_phase(const framework::App& app, HomePhase phase);

// Starts the home on a thread of its own and returns at once; while a piece
// of work runs, once it has ended (unless it says otherwise).
void start_home(const framework::App& app, bool open_live);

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

// Why a piece of work could not begin.
struct WorkRefusal {
    enum class Kind { busy, held_elsewhere, failed };
    Kind kind = Kind::failed;
    std::string text;
};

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
                                                                       std::optional<HomePhase> mark);
    StoppedHome(const framework::App& app, bool was_running, std::uint64_t generation);
    std::optional<framework::App> app_;  // none once moved from
    bool was_running_;
    std::optional<bool> restart_;  // none: as it was, or as a start asked for meanwhile says
    std::uint64_t generation_;
};

// Claims the home for `work`: refused while another piece of work runs, or
// while another program uses the data folder (then nothing is stopped).
// Otherwise ends a start in flight, stops the child, leaves the phase as
// `mark` says and holds the data folder; see StoppedHome.
[[nodiscard]] std::expected<StoppedHome, WorkRefusal> claim_home_for_work(
    const framework::App& app, HomeWork work, std::optional<HomePhase> mark = HomePhase::stopped);

}  // namespace qm::bring_up
