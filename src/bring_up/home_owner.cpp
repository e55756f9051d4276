#include "bring_up/home_owner_private.h"

#include <string>
#include <thread>

#include "backend/backend_group.h"
#include "backend/backend_texts.h"
#include "bring_up/backend_events.h"
#include "bring_up/bring_up_texts.h"
#include "places/home_layout.h"
#include "platform/files.h"

namespace qm::bring_up {

HomePhase LocalHome::phase() const {
    std::lock_guard lock(m_);
    return phase_;
}

std::uint64_t LocalHome::generation() const {
    std::lock_guard lock(m_);
    return generation_;
}

void LocalHome::advance() {
    std::lock_guard lock(m_);
    ++generation_;
    start_waiting_ = false;
}

bool LocalHome::set_phase(HomePhase phase, std::optional<std::uint64_t> only_for,
                          std::optional<HomeFailureNote> failure) {
    std::lock_guard lock(m_);
    if (only_for && *only_for != generation_) return false;
    phase_ = phase;
    if (phase == HomePhase::failing) failure_ = std::move(failure).value_or(HomeFailureNote{});
    else failure_.reset();
    return true;
}

std::optional<HomeFailureNote> LocalHome::failure() const {
    std::lock_guard lock(m_);
    return failure_;
}

LocalHome::Admitted LocalHome::admit_locked(bool open_live, bool coalesces, bool as_wished) {
    latest_start_opens_live_ = open_live;
    latest_start_as_wished_ = as_wished;
    ++admitted_;
    return Admitted(*this, StartTicket{generation_, ++start_sequence_, coalesces, as_wished});
}

LocalHome::Admitted::~Admitted() {
    if (home_) home_->start_ended();
}

void LocalHome::start_ended() {
    std::lock_guard lock(m_);
    --admitted_;
    drop_claim_if_done_locked();
    let_go_of_folder_if_unused_locked();
}

std::optional<LocalHome::Admitted> LocalHome::admit_start(bool open_live, bool as_wished) {
    std::lock_guard lock(m_);
    if (work_) {
        start_waiting_ = true;
        // Behind the settle it is a start on its way, as the start whose own
        // settle it is would be: only that wait comes before it.
        if (work_ == HomeWork::settle) {
            phase_ = HomePhase::starting;
            failure_.reset();
        }
        return std::nullopt;
    }
    return admit_locked(open_live, true, as_wished);
}

bool LocalHome::start_with_setup() {
    std::lock_guard lock(m_);
    if (work_ != HomeWork::setup) return false;
    start_waiting_ = true;
    return true;
}

std::expected<LocalHome::Admitted, HomeWork> LocalHome::admit_start_now(bool open_live) {
    std::lock_guard lock(m_);
    if (work_) return std::unexpected(*work_);
    return admit_locked(open_live, false);
}

LocalHome::Admitted LocalHome::admit_start_for_work(bool open_live) {
    std::lock_guard lock(m_);
    return admit_locked(open_live, false);
}

bool LocalHome::superseded(const StartTicket& ticket, bool open_live) const {
    std::lock_guard lock(m_);
    // A later start that leaves out the live window this one would open does
    // not stand in for it, nor does one that follows the saved wish for one
    // asked for whatever the wish.
    return start_sequence_ > ticket.sequence && (latest_start_opens_live_ || !open_live) &&
           (!latest_start_as_wished_ || ticket.as_wished);
}

std::optional<HomeWork> LocalHome::work() const {
    std::lock_guard lock(m_);
    return work_;
}

std::optional<LocalHome::Settle> LocalHome::begin_settle(const StartTicket* start) {
    std::lock_guard lock(m_);
    if (work_) return std::nullopt;
    work_ = HomeWork::settle;
    // The start's in-flight count is the settle's to give back.
    if (start) {
        --in_flight_;
        starts_ended_.notify_all();
    }
    return Settle(*this, start);
}

std::optional<LocalHome::Admitted> LocalHome::end_settle_locked(const StartTicket* start, bool admit_waiting) {
    std::optional<Admitted> next;
    work_.reset();
    if (start) ++in_flight_;
    const bool stands_in = start && start->generation == generation_;
    if (std::exchange(start_waiting_, false) && !stands_in && admit_waiting) next.emplace(admit_locked(true, true));
    let_go_of_folder_if_unused_locked();
    return next;
}

std::optional<LocalHome::Admitted> LocalHome::Settle::end(bool exiting) {
    LocalHome* home = std::exchange(home_, nullptr);
    std::lock_guard lock(home->m_);
    return home->end_settle_locked(start_, !exiting);
}

LocalHome::Settle::~Settle() {
    if (!home_) return;
    std::lock_guard lock(home_->m_);
    // A start asked for meanwhile is called off: nothing is sure of the folder now.
    (void)home_->end_settle_locked(start_, false);
}

bool LocalHome::folder_settled() const {
    std::lock_guard lock(m_);
    return folder_.settled();
}

void LocalHome::mark_folder_settled() {
    std::lock_guard lock(m_);
    folder_.mark_settled();
}

std::expected<LocalHome::Claim, HomeWork> LocalHome::claim_work(HomeWork work) {
    std::lock_guard lock(m_);
    if (work_) return std::unexpected(*work_);
    work_ = work;
    start_waiting_ = false;
    // A start admitted and not yet ended has not shown in the phase yet (or
    // is a previous work's restart): the home is in use all the same.
    const bool was_in_use =
        phase_ == HomePhase::running || phase_ == HomePhase::starting || admitted_ > 0 || backend_up_;
    return Claim{++generation_, was_in_use};
}

std::optional<LocalHome::Admitted> LocalHome::end_work(std::optional<bool> restart, std::uint64_t generation,
                                                      bool exiting) {
    std::lock_guard lock(m_);
    std::optional<Admitted> start;
    // A stop during the work forgets a start asked for before it (advance),
    // so a start still waiting came after the last stop.
    const bool wanted = restart ? *restart && (generation == generation_ || start_waiting_) : start_waiting_;
    work_.reset();
    start_waiting_ = false;
    if (wanted && !exiting) start.emplace(admit_locked(true, true));
    drop_claim_if_done_locked();
    let_go_of_folder_if_unused_locked();
    return start;
}

void LocalHome::let_go_of_folder_if_unused_locked() {
    if (!work_ && admitted_ == 0 && folder_.moments == 0 && !backend_up_) folder_.let_go();
}

void LocalHome::drop_claim_if_done_locked() {
    if (!work_ && admitted_ == 0) claim_.reset();
}

void LocalHome::keep_claim(std::shared_ptr<backend::ClaimRecord> claim) {
    std::lock_guard lock(m_);
    claim_ = std::move(claim);
}

bool LocalHome::has_claim() const {
    std::lock_guard lock(m_);
    return claim_ != nullptr;
}

void LocalHome::hold_work(std::function<void(WorkMoment)> hold) {
    std::lock_guard lock(m_);
    work_hold_ = std::move(hold);
}

void LocalHome::at_work_moment(WorkMoment moment) const {
    std::function<void(WorkMoment)> hold;
    {
        std::lock_guard lock(m_);
        hold = work_hold_;
    }
    if (hold) hold(moment);
}

LocalHome::InFlight::InFlight(LocalHome& home) : home_(home) {
    std::lock_guard lock(home_.m_);
    ++home_.in_flight_;
}

LocalHome::InFlight::~InFlight() {
    std::lock_guard lock(home_.m_);
    --home_.in_flight_;
    home_.starts_ended_.notify_all();
}

bool LocalHome::wait_for_starts(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return starts_ended_.wait_for(lock, limit, [&] { return in_flight_ == 0; });
}

std::expected<void, platform::FileLock::Error> LocalHome::HeldFolder::take(const std::filesystem::path& lock_file) {
    if (taken_) return {};
    auto taken = platform::FileLock::try_lock(lock_file);
    if (!taken) return std::unexpected(taken.error());
    // Another program of ours whose recorded child still runs here holds the
    // home, whatever became of the lock file it holds: that is a lock taken.
    if (backend::recorded_owner_lives(places::HomeLayout{lock_file.parent_path()}))
        return std::unexpected(platform::FileLock::Error{true, std::string(backend::folder_owned_elsewhere)});
    taken_.emplace(Taken{std::move(*taken)});
    return {};
}

void LocalHome::HeldFolder::take_path_again() {
    if (!taken_ || taken_->lock.still_named()) return;
    // Still the same folder, held throughout: what was put right stays so.
    if (auto again = platform::FileLock::try_lock(taken_->lock.path())) taken_->lock = std::move(*again);
}

namespace {

// How often a start or a verb looks again at a folder another program holds.
constexpr std::chrono::milliseconds folder_retry{10};

}  // namespace

std::expected<void, platform::FileLock::Error> LocalHome::hold_folder(const std::filesystem::path& lock_file,
                                                                      const std::function<bool()>& called_off) {
    const auto deadline = std::chrono::steady_clock::now() + folder_wait();
    for (;;) {
        {
            std::lock_guard lock(m_);
            auto taken = folder_.take(lock_file);
            if (taken || !taken.error().held_elsewhere || std::chrono::steady_clock::now() >= deadline) return taken;
        }
        if (called_off && called_off()) return std::unexpected(platform::FileLock::Error{true, {}});
        std::this_thread::sleep_for(folder_retry);
    }
}

std::expected<LocalHome::Moment, platform::FileLock::Error> LocalHome::hold_folder_for_moment(
    const std::filesystem::path& lock_file, const std::function<bool()>& called_off) {
    // Counted before the folder is taken, so that nothing lets it go in between.
    {
        std::lock_guard lock(m_);
        ++folder_.moments;
    }
    Moment moment(*this, false);
    if (auto held = hold_folder(lock_file, called_off); !held) return std::unexpected(held.error());
    return moment;
}

std::optional<LocalHome::Moment> LocalHome::hold_free_folder_to_settle(const std::filesystem::path& lock_file) {
    // Checked and taken in one step, so that work taking the folder
    // meanwhile settles it itself and this settle does not run beside it.
    std::lock_guard lock(m_);
    if (folder_.held() || !folder_.take(lock_file)) return std::nullopt;
    ++folder_.moments;
    ++folder_.settling;
    return Moment(*this, true);
}

void LocalHome::wait_for_settle() {
    std::unique_lock lock(m_);
    folder_.settle_ended.wait(lock, [&] { return folder_.settling == 0; });
}

LocalHome::Moment::~Moment() {
    if (!home_) return;
    std::lock_guard lock(home_->m_);
    --home_->folder_.moments;
    if (settles_ && --home_->folder_.settling == 0) home_->folder_.settle_ended.notify_all();
    home_->let_go_of_folder_if_unused_locked();
}

std::chrono::milliseconds LocalHome::folder_wait() const {
    std::lock_guard lock(m_);
    return folder_.wait;
}

void LocalHome::set_folder_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(m_);
    folder_.wait = wait;
}

bool LocalHome::holds_folder() const {
    std::lock_guard lock(m_);
    return folder_.held();
}

void LocalHome::keep_folder_lock_named() {
    std::lock_guard lock(m_);
    folder_.take_path_again();
}

void LocalHome::backend_up() {
    std::lock_guard lock(m_);
    backend_up_ = true;
    // Its record names this program now; a work's own start (a setup's) keeps the claim to the work's end.
    if (!work_) claim_.reset();
}

void LocalHome::backend_down() {
    std::lock_guard lock(m_);
    backend_up_ = false;
    let_go_of_folder_if_unused_locked();
}

bool LocalHome::backend_runs() const {
    std::lock_guard lock(m_);
    return backend_up_;
}

LocalHome& local_home(const framework::App& app) { return app.state<LocalHome>(); }


}  // namespace qm::bring_up
