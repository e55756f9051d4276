/*
 * Keeps one process-wide update starter behind a mutex and runs it on request.
 */
#include "main/update_check.h"

#include <mutex>

namespace qm::main {

namespace {

std::mutex starter_m;
UpdateTaskStarter& starter() {
    static UpdateTaskStarter installed;
    return installed;
}

}  // namespace

void set_update_task_starter(UpdateTaskStarter next) {
    std::lock_guard lock(starter_m);
    starter() = std::move(next);
}

void request_update_check(const framework::App& app, bool interactive) {
    UpdateTaskStarter run;
    {
        std::lock_guard lock(starter_m);
        // Copied so that it runs unlocked; a starter that called set_update_task_starter would
        // otherwise deadlock.
        run = starter();
    }
    if (run) run(app, interactive);
}

}  // namespace qm::main
