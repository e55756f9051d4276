#include "work/child_work.h"

#include <utility>

namespace qm::work {

void ChildWork::hold_children(ChildHold hold) {
    std::lock_guard lock(m_);
    hold_ = std::move(hold);
}

void ChildWork::hold_records(ChildHold hold) {
    std::lock_guard lock(m_);
    record_hold_ = std::move(hold);
}

std::optional<ChildWork::Run> ChildWork::begin() {
    std::lock_guard lock(m_);
    if (ended_) return std::nullopt;
    const std::uint64_t id = next_run_++;
    runs_.emplace(id, std::vector<platform::Child::Killer>{});
    return Run(*this, id);
}

bool ChildWork::end_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    ended_ = true;
    // With the lock held no run can start a child after this, nor end and
    // let its Child go while it is being killed.
    for (const auto& [id, killers] : runs_)
        for (const auto& killer : killers) killer.kill();
    return runs_ended_.wait_for(lock, limit, [&] { return runs_.empty(); });
}

bool ChildWork::ended() const {
    std::lock_guard lock(m_);
    return ended_;
}

ChildWork::Run::Run(Run&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ChildWork::Run::~Run() {
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->m_);
        owner_->runs_.erase(id_);
    }
    owner_->runs_ended_.notify_all();
}

std::expected<platform::Child, std::string> ChildWork::Run::spawn(const platform::Command& command) {
    if (!owner_) return platform::spawn(command);
    // Started under the lock, so the exit either refuses this child or sees it.
    std::lock_guard lock(owner_->m_);
    if (owner_->ended_) return std::unexpected(std::string(exit_under_way));
    auto child = platform::spawn(command);
    if (child) owner_->runs_[id_].push_back(child->killer());
    return child;
}

std::expected<platform::Child, std::string> ChildWork::Run::spawn(const platform::Command& command,
                                                                  const BeforeStart& before_start) {
    ChildHold hold;
    std::expected<platform::HeldChild, std::string> held = std::unexpected(std::string());
    if (!owner_) {
        held = platform::spawn_held(command);
    } else {
        // Started under the lock, so the exit either refuses this child or
        // sees it; what comes before its start is done without the lock, and
        // a child the exit killed meanwhile fails to start.
        std::lock_guard lock(owner_->m_);
        if (owner_->ended_) return std::unexpected(std::string(exit_under_way));
        held = platform::spawn_held(command);
        if (held) owner_->runs_[id_].push_back(held->killer());
        hold = owner_->hold_;
    }
    if (!held) return std::unexpected(held.error());
    // Let go unreleased on a failure: the child ends without acting.
    if (auto ready = before_start(held->id()); !ready) return std::unexpected(ready.error());
    if (hold) hold(ChildMoment::held, held->id());
    const pid_t id = held->id();
    auto child = std::move(*held).release();
    if (child && hold) hold(ChildMoment::let_go, id);
    return child;
}

ChildHold ChildWork::Run::record_hold() const {
    if (!owner_) return {};
    std::lock_guard lock(owner_->m_);
    return owner_->record_hold_;
}

}  // namespace qm::work
