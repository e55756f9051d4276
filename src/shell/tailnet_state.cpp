#include "shell/tailnet_state.h"

namespace qm::shell {

void TailnetState::set_query(Query query) {
    std::lock_guard lock(m_);
    query_ = std::move(query);
}

std::optional<nlohmann::json> TailnetState::ask() const {
    Query query;
    {
        std::lock_guard lock(m_);
        query = query_;
    }
    // Asked outside the lock: the client may take its time to answer.
    if (!query) return std::nullopt;
    return query();
}

}  // namespace qm::shell
