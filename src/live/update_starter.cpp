#include "live/update_starter.h"

namespace qm::live {

void UpdateStarter::set_starter(Starter starter) {
    std::lock_guard lock(m_);
    starter_ = std::move(starter);
}

void UpdateStarter::start(const framework::App& app, bool interactive) const {
    Starter run;
    {
        std::lock_guard lock(m_);
        run = starter_;
    }
    // Called outside the lock: the task may take its time to get going.
    if (run) run(app, interactive);
}

bool is_update_capable_app(const framework::App& app) { return app.try_state<UpdateStarter>() != nullptr; }

void request_update_check(const framework::App& app, bool interactive) {
    if (const UpdateStarter* task = app.try_state<UpdateStarter>()) task->start(app, interactive);
}

}  // namespace qm::live
