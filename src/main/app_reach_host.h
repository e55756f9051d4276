#pragma once
// What the reach room needs of the running application: its folders, the
// local state under one lock, the phase, the reach event, the backend
// restart and whether the application is exiting.
//
// The host is made before the application (it is part of a managed state)
// and is attached to it once built; it holds the application weakly, so the
// application that keeps it can still be freed.

#include <mutex>
#include <optional>

#include "framework/app.h"
#include "reach/reach_host.h"

namespace qm::main {

class AppReachHost : public reach::ReachHost {
public:
    void attach(const framework::App& app);

    std::expected<std::filesystem::path, std::string> data_dir() override;
    records::LocalState load_local_state() override;
    std::expected<void, std::string> update_local_state(
        const std::function<bool(records::LocalState&)>& change) override;
    places::HomePhase phase() override;
    void emit_reach(const nlohmann::json& payload) override;
    std::expected<void, std::string> restart_backend() override;
    bool exiting() override;

private:
    std::optional<framework::App> app();

    std::mutex mutex_;
    framework::WeakApp app_;
};

}  // namespace qm::main
