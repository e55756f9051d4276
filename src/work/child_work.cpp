#include "work/child_work.h"

#include <utility>

namespace qm::work {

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

}  // namespace qm::work
