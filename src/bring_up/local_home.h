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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bring_up/bring_up_texts.h"
#include "framework/app.h"
#include "places/home_layout.h"
#include "places/home_phase.h"
#include "platform/files.h"

namespace qm::bring_up {

using places::HomePhase;

// The managed state: the phase, the generation and the data folder's lock.
class LocalHome {
public:
    HomePhase phase() const;
    std::uint64_t generation() const;
    bool is_current(std::uint64_t generation) const { return this->generation() == generation; }
    // Moves the generation on: every start asked for before is overridden.
    void advance();
    // Sets the phase, unless `only_for` is given and is no longer current;
    // whether it was set.
    bool set_phase(HomePhase phase, std::optional<std::uint64_t> only_for = std::nullopt);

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
    void release_folder();

private:
    mutable std::mutex m_;
    std::condition_variable starts_ended_;
    HomePhase phase_ = HomePhase::off;
    std::uint64_t generation_ = 0;
    std::size_t in_flight_ = 0;
    // Held while a backend runs from the data folder, so that no second
    // program starts another backend on the same home.
    std::optional<platform::FileLock> folder_lock_;
};

// The application's LocalHome; fatal when it was never registered.
LocalHome& local_home(const framework::App& app);
HomePhase home_phase(const framework::App& app);

// The data folder's layout; the framework's text when the folder is unknown.
std::expected<places::HomeLayout, std::string> home_layout(const framework::App& app);

// Whether the resources hold a runtime this program runs.
bool runtime_installed(const framework::App& app);

// Whether a backend runs from the home in this phase, or is on its way.
bool in_use(HomePhase phase);

// Sets the phase and tells the phase listeners (the shell shows the status).
void set_home_phase(const framework::App& app, HomePhase phase);

// Starts the home on a thread of its own and returns at once.
void start_home(const framework::App& app, bool open_live);

// The start on the calling thread (the setup and reach tasks), never the
// main thread; answers when it is over.
std::expected<void, std::string> start_home_now(const framework::App& app, bool open_live);

// Stops the home: ends a start in flight, stops the child and lets go of the
// data folder. `mark`: the phase it is left in and told (none: as it is).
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

// The home stopped for a piece of work. When this goes, the home starts again
// (with the live window) if it ran or was starting when it was stopped, or if
// the work asked for it, unless the work said to leave it stopped. Whatever
// way the work ends, the promise holds.
class StoppedHome {
public:
    StoppedHome(StoppedHome&&) = delete;
    ~StoppedHome();

    bool was_running() const { return was_running_; }
    // The work took the home away (an export): it stays stopped.
    void keep_stopped() { restart_ = false; }
    // The work made a new home (a restore): it starts whether it ran or not.
    void start_afterwards() { restart_ = true; }

private:
    friend StoppedHome stop_home_for_work(const framework::App& app, std::optional<HomePhase> mark);
    StoppedHome(const framework::App& app, bool was_running);
    framework::App app_;
    bool was_running_;
    bool restart_;
};

// Stops the home for a piece of work; see StoppedHome.
[[nodiscard]] StoppedHome stop_home_for_work(const framework::App& app,
                                             std::optional<HomePhase> mark = HomePhase::stopped);

}  // namespace qm::bring_up
