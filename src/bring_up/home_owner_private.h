#pragma once
// The local home's owner behind its one door: the phase, the generation, the
// starts admitted, the piece of work in progress and the data folder's lock,
// with the invariants that tie them together decided here alone. Only the
// bring-up room (and its tests) include this; the rest of the program calls
// the verbs of local_home.h.

#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "backend/backend_group.h"
#include "bring_up/home_failure_note.h"
#include "bring_up/home_work.h"
#include "framework/app.h"
#include "places/disk_rule.h"
#include "places/home_layout.h"
#include "places/home_phase.h"
#include "platform/files.h"

namespace qm::bring_up {

using places::HomePhase;

// What a start is given when it is admitted: the home's generation then, and
// its place among the starts asked for.
struct StartTicket {
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    // Whether a later start may stand in for it: only for a start nobody
    // waits on; a caller that waits gets its own start's outcome.
    bool coalesces = false;
    // Whether it leaves a home stopped that the saved wish keeps stopped or
    // held, read again once the start holds the data folder (another program
    // may have stopped or held the home before that).
    bool as_wished = false;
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
    // whether it was set. `failure`: why, for the phase failing (any other
    // phase forgets it).
    bool set_phase(HomePhase phase, std::optional<std::uint64_t> only_for = std::nullopt,
                   std::optional<HomeFailureNote> failure = std::nullopt);
    std::optional<HomeFailureNote> failure() const;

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
    // the work's end instead, and none is given; behind the work `settle`
    // the home is starting from then on.
    std::optional<Admitted> admit_start(bool open_live, bool as_wished = false);
    // A start asked for while a setup runs: recorded as a start during any
    // other work is (the setup's own start then stands for it). Whether a
    // setup runs.
    bool start_with_setup();
    // A start whose caller waits for it: refused with the work in progress
    // while one runs.
    std::expected<Admitted, HomeWork> admit_start_now(bool open_live);
    // The start a piece of work makes itself, admitted whatever runs.
    Admitted admit_start_for_work(bool open_live);
    // Whether a start asked for after the one in `ticket` does what that one
    // would: the later one wins, and this one ends without a child.
    bool superseded(const StartTicket& ticket, bool open_live) const;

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

    // Takes the data folder's lock unless this program holds it already,
    // waiting up to folder_wait() while another program holds it: a program
    // that only changes its saved wish holds it for a moment. `called_off`
    // ends the wait early.
    std::expected<void, platform::FileLock::Error> hold_folder(const std::filesystem::path& lock_file,
                                                               const std::function<bool()>& called_off = {});

    // The data folder held for as long as this lives, on top of whatever else
    // holds it, so that a change of the saved wish is this program's to make.
    class Moment {
    public:
        Moment(Moment&& other) noexcept : home_(std::exchange(other.home_, nullptr)), settles_(other.settles_) {}
        Moment& operator=(Moment&&) = delete;
        ~Moment();

    private:
        friend class LocalHome;
        Moment(LocalHome& home, bool settles) : home_(&home), settles_(settles) {}
        LocalHome* home_;
        bool settles_ = false;
    };
    // `called_off` as for hold_folder.
    std::expected<Moment, platform::FileLock::Error> hold_folder_for_moment(
        const std::filesystem::path& lock_file, const std::function<bool()>& called_off = {});
    // The folder taken for a moment to settle it, only when nothing of this
    // program holds it and no other program does; none otherwise. Work that
    // finds the folder held waits for the settle's end (wait_for_settle).
    std::optional<Moment> hold_free_folder_to_settle(const std::filesystem::path& lock_file);
    // Waits until no settle holds the folder: what it removes or puts back
    // is never the work's own.
    void wait_for_settle();

    // How long taking the folder waits for another program's moment.
    std::chrono::milliseconds folder_wait() const;
    void set_folder_wait(std::chrono::milliseconds wait);
    // Whether this program holds the data folder.
    bool holds_folder() const;
    // When it does, makes sure its lock is on the file the lock file's path
    // names now (see HeldFolder::take_path_again).
    void keep_folder_lock_named();
    // A backend of ours was stored and runs from the folder; and it stopped
    // or ended. The folder is let go of once nothing else holds it.
    void backend_up();
    void backend_down();
    bool backend_runs() const;

    // The claim record of a piece of work or a restart, kept from before the
    // backend stops until the home runs again (a backend of ours stored after
    // the work), the start that was to bring it up has ended, or the work
    // ends with nothing to start. Whether one is kept.
    void keep_claim(std::shared_ptr<backend::ClaimRecord> claim);
    bool has_claim() const;

    // For tests: called at each moment of the work it names, on the work's thread.
    void hold_work(std::function<void(WorkMoment)> hold);
    void at_work_moment(WorkMoment moment) const;

    // The piece of work in progress, if any.
    std::optional<HomeWork> work() const;
    // The work `settle`: a settle of the data folder waiting for what a
    // killed run of ours left running on it (the launch's, or a start's own).
    // While it lives it is the piece of work in progress: a start asked for
    // meanwhile waits for its end, other work is refused, and a stop or hold
    // is answered at once. `start`: the start whose own settle it is, which
    // meanwhile no longer counts as in flight, so that a verb that stops the
    // home waits neither for it nor for the settle: it calls the start off,
    // never the settle.
    class Settle {
    public:
        Settle(Settle&& other) noexcept : home_(std::exchange(other.home_, nullptr)), start_(other.start_) {}
        Settle& operator=(Settle&&) = delete;
        // Not ended (an unwinding path): the work ends, the start counts as
        // in flight again, and a start asked for meanwhile is called off.
        ~Settle();
        // Ends the work. Its start counts as in flight again, and stands for
        // any start asked for meanwhile while it is current; otherwise a
        // start asked for meanwhile (after the last stop) is admitted in the
        // same step, to go once the gate is free. Never while the program exits.
        std::optional<Admitted> end(bool exiting);

    private:
        friend class LocalHome;
        Settle(LocalHome& home, const StartTicket* start) : home_(&home), start_(start) {}
        LocalHome* home_;
        const StartTicket* start_;
    };
    // Begun by a settle once it finds something to wait for, and only while
    // no other piece of work runs; none otherwise.
    std::optional<Settle> begin_settle(const StartTicket* start);
    // Whether what a killed run left on the data folder was put right under
    // the lock this program holds now; and that it was.
    bool folder_settled() const;
    void mark_folder_settled();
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
    // Ends the claim and gives the start that follows it, if any, admitted in
    // the same step (it opens the live window): with `restart` true
    // while the generation is still `generation` (no stop came in between)
    // or a start was asked for after the last stop; with `restart` false
    // never; without `restart` when a start was asked for during the work.
    // Never while the program exits.
    std::optional<Admitted> end_work(std::optional<bool> restart, std::uint64_t generation, bool exiting);

private:
    // The data folder as this program holds it: its lock, whether it was put
    // right under that lock (which goes with the lock, never outliving it),
    // and the moments that hold it on top of everything else.
    class HeldFolder {
    public:
        // Takes the lock unless it is held already; one newly taken counts as
        // not put right, whoever held it last (a killed run, say).
        std::expected<void, platform::FileLock::Error> take(const std::filesystem::path& lock_file);
        // Takes the path's file again when the path no longer names the file
        // held (removed, made again, replaced); while another program holds
        // that one, keeps the old lock, to look again later.
        void take_path_again();
        void let_go() { taken_.reset(); }
        bool held() const { return taken_.has_value(); }
        bool settled() const { return taken_ && taken_->settled; }
        void mark_settled() {
            if (taken_) taken_->settled = true;
        }

        // Moments the folder is held for (counted before it is taken, so that
        // nothing lets it go in between), and those of them a settle holds.
        std::size_t moments = 0;
        std::size_t settling = 0;
        std::condition_variable settle_ended;
        // How long taking it waits for another program's moment.
        std::chrono::milliseconds wait{2000};

    private:
        struct Taken {
            platform::FileLock lock;
            bool settled = false;
        };
        std::optional<Taken> taken_;
    };

    Admitted admit_locked(bool open_live, bool coalesces, bool as_wished = false);
    void start_ended();
    // Ends the work `settle` begun for `start`; the start admitted to follow
    // it, if `admit_waiting` and one is due.
    std::optional<Admitted> end_settle_locked(const StartTicket* start, bool admit_waiting);
    // Lets go of the folder's lock when no work, admitted start, moment or backend holds it.
    void let_go_of_folder_if_unused_locked();
    // Lets go of the claim once no work or admitted start is left to need it.
    void drop_claim_if_done_locked();

    mutable std::mutex m_;
    std::condition_variable starts_ended_;
    HomePhase phase_ = HomePhase::off;
    std::optional<HomeFailureNote> failure_;
    std::uint64_t generation_ = 0;
    std::size_t in_flight_ = 0;
    // Starts admitted and not yet ended.
    std::size_t admitted_ = 0;
    // Held while a backend runs from the data folder, a start is on its way
    // or a piece of work uses it, so that no second program starts a backend
    // on the same home or works on it meanwhile.
    HeldFolder folder_;
    // Whether a backend of ours was stored and has not stopped since.
    bool backend_up_ = false;
    // The number of the latest start asked for, whether it opens the live
    // window and whether it follows the saved wish.
    std::uint64_t start_sequence_ = 0;
    bool latest_start_opens_live_ = false;
    bool latest_start_as_wished_ = false;
    std::optional<HomeWork> work_;
    std::shared_ptr<backend::ClaimRecord> claim_;
    std::function<void(WorkMoment)> work_hold_;
    // Whether a start was asked for while the work runs, after the last stop;
    // the work's end then starts the home, with the live window.
    bool start_waiting_ = false;
};

// The application's LocalHome; fatal when it was never registered.
LocalHome& local_home(const framework::App& app);

// Why a claim record could not be written: the disk's refusal where it was
// one, and the data folder's disk sentence, or the system's text.
struct ClaimRefused {
    std::optional<places::DiskRefusal> disk;
    std::string text;
};

// Writes the claim record and keeps it (see LocalHome::keep_claim); refused
// when it cannot be written: then nothing may stop.
std::expected<void, ClaimRefused> claim_for_stop(LocalHome& home, const places::HomeLayout& layout);

// Starts an admitted start on a thread of its own (a piece of work's restart
// at its end) and returns at once.
void spawn_admitted_start(const framework::App& app, bool open_live, LocalHome::Admitted admitted);

}  // namespace qm::bring_up
