#pragma once
// One line in, one line out: the operations of headless-drive on a started
// application.

#include <optional>
#include <string>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/headless/driver.h"

namespace qm::tools {

class DriveSession {
public:
    DriveSession(framework::headless::Driver& driver, framework::App app) : driver_(driver), app_(std::move(app)) {}

    // Handles one request line and gives the one answer line (without line feed).
    std::string handle(const std::string& line);

    // True once "quit" was handled.
    bool done() const { return quit_; }

private:
    std::string invoke(const nlohmann::ordered_json& request);
    std::string windows() const;
    std::string await_window(const nlohmann::ordered_json& request);
    std::string download(const nlohmann::ordered_json& request);
    std::string menu() const;
    std::string fetch(const nlohmann::ordered_json& request) const;
    std::string events();
    std::string scripts();
    // Moves the scripts run since the last look into unread_scripts_, so that
    // a window that closes later (the application's exit) keeps them.
    void collect_scripts();
    std::string opened();
    std::string shown() const;
    std::string answer_dialogs(const nlohmann::ordered_json& request);
    std::string quit();

    framework::headless::Driver& driver_;
    framework::App app_;
    // What events, scripts and opened have already handed out.
    std::size_t events_seen_ = 0;
    std::size_t opened_seen_ = 0;
    std::map<std::string, std::size_t> scripts_seen_;
    std::map<std::string, std::vector<std::string>> unread_scripts_;
    bool quit_ = false;
};

}  // namespace qm::tools
