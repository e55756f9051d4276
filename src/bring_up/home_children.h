#pragma once
// The external programs the work on the home runs, as the application
// keeps them (work/child_work.h): the verbs take a run here, and the exit
// ends every one of them.

#include <chrono>
#include <optional>

#include "framework/app.h"
#include "work/child_work.h"

namespace qm::bring_up {

// How long the exit waits for the work whose children it killed to record
// how it ended.
inline constexpr std::chrono::milliseconds child_work_end_limit{3000};

// A run for one piece of work; none once the exit has begun. An application
// assembled without a ChildWork gets a run whose children nobody ends.
std::optional<work::ChildWork::Run> begin_child_run(const framework::App& app);

// At exit: kills every child of the work on the home and waits for the work
// to end, at most `limit`.
void end_child_runs(const framework::App& app, std::chrono::milliseconds limit = child_work_end_limit);

}  // namespace qm::bring_up
