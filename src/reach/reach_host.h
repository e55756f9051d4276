#pragma once
// What reach needs of the rest of the program. The application gives the real
// ones (the state files under the process-wide lock, the phase, the reach
// event, the backend restart); tests give files in a temporary folder.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "places/home_phase.h"
#include "records/place_records.h"

namespace qm::reach {

inline constexpr std::string_view reach_event = "local-server://reach";

class ReachHost {
public:
    virtual ~ReachHost() = default;

    // The data folder, where public-url lives; the text of why it is unknown.
    virtual std::expected<std::filesystem::path, std::string> data_dir() = 0;
    // The saved local state; its defaults when the file is missing or unreadable.
    virtual records::LocalState load_local_state() = 0;
    // Loads the local state, lets `change` edit it and saves it when `change`
    // answers true, all under the state-file lock; the save's error text.
    virtual std::expected<void, std::string> update_local_state(
        const std::function<bool(records::LocalState&)>& change) = 0;
    // The local home's phase (off when unknown).
    virtual places::HomePhase phase() = 0;
    // Sends local-server://reach with this payload to every window.
    virtual void emit_reach(const nlohmann::json& payload) = 0;
    // Starts the local backend again, so it reads the public address anew,
    // and shows it in the live window; answers once the start is over.
    virtual std::expected<void, std::string> restart_backend() = 0;
    // Whether the application has begun to exit.
    virtual bool exiting() = 0;
};

}  // namespace qm::reach
