#pragma once
// The update task (check, confirmation, download, installation) lives in the
// updates room, above this one; the live window's in-app request, the
// workspace menu and the setup hook start it through this interface.
//
// build_app registers UpdateStarter as a managed state in an update-capable
// build only (the public identifier with the NSIS installer type), so its
// presence is what tells that build apart. The updates room fills in its
// starter while the application is built; until it does, a start does
// nothing.

#include <functional>
#include <mutex>

#include "framework/app.h"

namespace qm::live {

class UpdateStarter {
public:
    // Starts the update operation without waiting; `interactive` tells the
    // user when there is no update. Runs on whichever thread asked.
    using Starter = std::function<void(const framework::App& app, bool interactive)>;

    void set_starter(Starter starter);
    void start(const framework::App& app, bool interactive) const;

private:
    mutable std::mutex m_;
    Starter starter_;
};

// Whether this application is the update-capable build: exactly when
// build_app registered UpdateStarter.
bool is_update_capable_app(const framework::App& app);

// Starts the update task of an update-capable build; does nothing in any other.
void request_update_check(const framework::App& app, bool interactive);

}  // namespace qm::live
