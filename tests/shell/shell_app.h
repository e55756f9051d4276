#pragma once
// The assembled application on the headless engine, in a private set of
// folders, for the shell's windows, commands and events.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/backend_state.h"
#include "backend/backend_timing.h"
#include "bring_up/bring_up.h"
#include "connector/connector_manager.h"
#include "framework/headless/driver.h"
#include "live/app_windows.h"
#include "live/live_address.h"
#include "live/update_starter.h"
#include "main/app_main.h"
#include "main/configuration.h"
#include "places/temp_dir.h"
#include "platform/clock.h"

namespace qm::shell::testing {

namespace fs = std::filesystem;
using framework::App;
using framework::headless::CallerSpec;
using framework::headless::Driver;
using framework::headless::Reply;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;

inline Reply refused(std::string_view text) { return {false, framework::json_string(text)}; }
inline Reply answered(std::string json) { return {true, std::move(json)}; }

struct ShellApp {
    TempDir root;
    ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").string()};
    ScopedEnv data_home{"XDG_DATA_HOME", (root / "data").string()};
    ScopedEnv user_home{"HOME", (root / "home").string()};
    ScopedEnv downloads{"XDG_DOWNLOAD_DIR", (root / "home" / "Downloads").string()};
    ScopedEnv user_name{"USERNAME", std::string("ada")};
    Driver driver;
    // The application's clock; none: the real one.
    std::shared_ptr<platform::Clock> clock;
    // How long a start waits for the backend's health (the program's own by default).
    backend::BackendTiming timing{};
    std::optional<App> app;

    ShellApp() = default;
    explicit ShellApp(std::shared_ptr<platform::Clock> app_clock) : clock(std::move(app_clock)) {}

    // A connector start-up that a finished bring-up began may still run; it
    // must end before the folders and the program's tables go away.
    ~ShellApp() {
        if (!app) return;
        if (auto* connectors = app->try_state<connector::ConnectorManager>()) {
            EXPECT_TRUE(connectors->wait_for_threads(std::chrono::seconds(20))) << "a connector thread did not end";
        }
    }

    fs::path state_dir() const { return root / "config" / "com.pelda.quillmar" / "desktop-home"; }
    fs::path data_dir() const { return root / "data" / "com.pelda.quillmar" / "desktop-home"; }
    fs::path resource_dir() const { return root / "resources"; }

    // The runtime's file in the resources, as an installation has it (the
    // public build refuses to start without one). Nothing here runs it.
    void place_runtime_file() const {
        qm::testing::write_file(resource_dir() / "runtime" / "peldacode-runtime.exe", "#!/bin/sh\nexit 1\n");
    }

    // Builds and starts the application as the program does; with nothing
    // saved, start-up opens the welcome window.
    App& start(std::string identifier = std::string(main::dev_identifier), bool nsis = false) {
        fs::create_directories(resource_dir());
        if (main::is_public_identifier(identifier)) place_runtime_file();
        main::StartOptions options;
        options.identifier = identifier;
        options.bundle_type_known = nsis;
        options.resource_dir = resource_dir();
        options.clock = clock;
        options.timing = timing;
        auto built = main::build_app(main::build_context_config(identifier), options, driver.engine());
        EXPECT_TRUE(built.has_value()) << built.error();
        app.emplace(*built);
        // No test here has the update service as a stand-in: an update-capable
        // build checks for nothing, neither at start-up nor on request.
        if (auto* task = app->try_state<live::UpdateStarter>()) task->set_starter({});
        driver.start(*app, main::on_run_event);
        return *app;
    }

    // Starts with the runtime stand-in installed as the bundled backend and the
    // start-up window open, so that a start or restart brings a real home up
    // and shows it in the live window. end_live_session() before teardown.
    void start_with_runtime() {
        const std::string install = std::string(QM_SOURCE_DIR) + "/stand-ins/runtime/install-as-runtime '" +
                                    resource_dir().string() + "' > /dev/null";
        ASSERT_EQ(std::system(install.c_str()), 0);
        start();
        ASSERT_TRUE(live::build_app_window(*app, "main", "starting.html", "Quillmar", 1440, 960));
    }
    // Ends the authorization poller of a live session at its next wake-up.
    void end_live_session() {
        if (app) live::live_address_set(app->state<live::LiveAddress>(), "", 0);
    }
    // Ends what the test brought up: the live session, the bring-ups, the
    // backend. Work that holds the application (that poller) may live on for
    // a moment after the test, but the backend goes now.
    void end_home() {
        if (!app) return;
        end_live_session();
        EXPECT_TRUE(driver.pump_until([] { return bring_up::backend_threads_running() == 0; }, std::chrono::seconds(60)))
            << "a bring-up did not end";
        backend::backend_stop(app->state<backend::Backend>());
    }

    // A page's call from a window showing its current page.
    Reply call(const std::string& label, const std::string& command, std::string args = "{}") {
        auto reply = driver.call(CallerSpec{.label = label}, command, std::move(args));
        EXPECT_TRUE(reply.has_value()) << command << " was not answered";
        return reply.value_or(Reply{false, "unanswered"});
    }

    // The events emitted so far with this name, as parsed payloads.
    std::vector<nlohmann::json> payloads(std::string_view event) const {
        std::vector<nlohmann::json> found;
        for (const auto& e : driver.events())
            if (e.event == event) found.push_back(nlohmann::json::parse(e.payload));
        return found;
    }

    // The phases the status events have carried so far, in order.
    std::vector<std::string> phases() const {
        std::vector<std::string> seen;
        for (const auto& status : payloads("local-server://status")) seen.push_back(status["phase"]);
        return seen;
    }
    // Runs the application until a status event has carried the phase.
    bool wait_for_phase(const std::string& phase) {
        return driver.pump_until(
            [&] {
                const auto seen = phases();
                return std::find(seen.begin(), seen.end(), phase) != seen.end();
            },
            std::chrono::seconds(30));
    }
};

}  // namespace qm::shell::testing
