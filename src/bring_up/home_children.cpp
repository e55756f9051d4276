/*
 * Looks up the application's ChildWork afresh on each call, handing out runs from it and ending
 * them at exit; without one, ending does nothing.
 */
#include "bring_up/home_children.h"

namespace qm::bring_up {

std::optional<work::ChildWork::Run> begin_child_run(const framework::App& app) {
    auto* children = app.try_state<work::ChildWork>();
    if (!children) return work::ChildWork::Run();
    return children->begin();
}

void end_child_runs(const framework::App& app, std::chrono::milliseconds limit) {
    if (auto* children = app.try_state<work::ChildWork>()) (void)children->end_all(limit);
}

}  // namespace qm::bring_up
