#pragma once
// The assembled application on the headless engine with a home of its own:
// private configuration, data and Downloads folders (the XDG variables point
// into a scratch folder for the test's life), a resource folder that may hold
// the stand-in runtime, and short bring-up waits. Tests act through `driver`.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backend/backend_timing.h"
#include "bring_up/bring_up.h"
#include "bring_up/connection_gate.h"
#include "bundle/embedded_bundle.h"
#include "framework/headless/driver.h"
#include "live/live_address.h"
#include "live/update_starter.h"
#include "main/app_main.h"
#include "main/configuration.h"
#include "net/https_client.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "program_run.h"

namespace qm::main::testing {

namespace fs = std::filesystem;

// Sets environment variables for a scope and puts the old values back.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const std::string& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The clock the authorization pollers of every test sleep on: time moves only
// when a test advances it. Never destroyed, since pollers are detached threads.
inline platform::FakeClock& poll_clock() {
    static auto* clock = new platform::FakeClock(platform::FakeClock::SleepMode::block);
    return *clock;
}

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Empty when the file cannot be read (one of /proc whose process ended, say).
inline std::string read_file(const fs::path& path) { return platform::read_file(path, 1u << 30).value_or(""); }

struct HomeOptions {
    std::string identifier = std::string(dev_identifier);
    bool nsis = false;
    // An update-capable build's release key (base64 of a minisign public key
    // file) in place of the configured one, and its installer launcher. Only
    // with a key of the test's own does such a build keep its update task:
    // without, the task does nothing, so no test reaches the shipped hosts.
    std::optional<std::string> update_pubkey = std::nullopt;
    std::optional<fs::path> installer_launcher = std::nullopt;
    // The folders of another Home (which must outlive this one): what a
    // second launch of the program on the same profile builds.
    std::optional<fs::path> share_root = std::nullopt;
    // The application's clock (none: the real one) and how its HTTPS requests
    // reach the test's TLS stand-ins.
    std::shared_ptr<platform::Clock> clock = nullptr;
    net::TestTransport https_test_transport = {};
};

class Home {
public:
    explicit Home(HomeOptions options = {}) : options_(std::move(options)) {
        env_.set("HOME", (root() / "user").string());
        env_.set("XDG_CONFIG_HOME", (root() / "config").string());
        env_.set("XDG_DATA_HOME", (root() / "data").string());
        env_.set("XDG_CACHE_HOME", (root() / "cache").string());
        env_.set("XDG_DOWNLOAD_DIR", downloads().string());
        fs::create_directories(resources());
        fs::create_directories(downloads());
        timing.health_wait.limit = std::chrono::milliseconds(60'000);
        timing.health_wait.interval = std::chrono::milliseconds(20);
        timing.poll_clock = &poll_clock();
    }
    ~Home() {
        if (app) {
            // Bring-up threads finish first (they read the environment this
            // home put in place); then the exit stops the backend child.
            for (int i = 0; i < 60'000 && bring_up::backend_threads_running() > 0; ++i) {
                driver.pump();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            { auto held = app->state<bring_up::ConnectionGate>().gate.lock(); }
            if (!driver.exited()) {
                app->exit(0);
                driver.pump();
            }
            // This home's pollers end at their next wake, which comes now.
            app->state<live::LiveAddress>().sessions->fetch_add(1);
            end_pollers();
        }
    }

    // Wakes every sleeping poller once; those whose session is over end.
    static void end_pollers() {
        poll_clock().advance(std::chrono::milliseconds(1500));
        for (int i = 0; i < 2000 && poll_clock().sleepers() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    fs::path root() const { return options_.share_root ? *options_.share_root : scratch_.path(); }
    fs::path state_dir() const { return root() / "config" / "com.pelda.quillmar" / "desktop-home"; }
    fs::path data_dir() const { return root() / "data" / "com.pelda.quillmar" / "desktop-home"; }
    fs::path resources() const { return root() / "resources"; }
    fs::path downloads() const { return root() / "user" / "Downloads"; }

    // The stand-in as the installed runtime, with fault switches when given.
    void install_runtime(const std::string& faults_json = "") {
        auto done = run_program(fs::path(QM_SOURCE_DIR) / "stand-ins/runtime/install-as-runtime", {resources().string()});
        if (done.code != 0) throw std::runtime_error("install-as-runtime: " + done.err);
        if (!faults_json.empty()) write_file(resources() / "runtime" / "standin-faults.json", faults_json);
    }
    // The stand-in as the developer backend (a private copy, so that faults stay ours).
    void install_dev_backend() {
        auto done = run_program(fs::path(QM_SOURCE_DIR) / "stand-ins/runtime/install-as-dev",
                                {state_dir().string(), "--copy", (root() / "dev-source").string(), "--web",
                                 resources().string()});
        if (done.code != 0) throw std::runtime_error("install-as-dev: " + done.err);
    }
    // Something named like the runtime that is not a program: start-up
    // counts the runtime as present, the bring-up finds nothing to start.
    void mark_runtime_present() { fs::create_directories(resources() / "runtime" / "peldacode-runtime.exe"); }
    // A local home that start-up brings up: its folder exists and no state file says otherwise.
    void make_local_home() { fs::create_directories(data_dir() / "home"); }

    // Builds the application; start() then runs its setup hook.
    framework::App& build() {
        StartOptions options;
        options.identifier = options_.identifier;
        options.bundle_type_known = options_.nsis;
        options.resource_dir = resources();
        options.bundle = &bundle::embedded_bundle();
        options.installer_launcher = options_.installer_launcher;
        options.timing = timing;
        options.clock = options_.clock;
        options.https_test_transport = options_.https_test_transport;
        auto config = build_context_config(options_.identifier);
        if (options_.update_pubkey) config.plugins["updater"]["pubkey"] = *options_.update_pubkey;
        auto built = build_app(std::move(config), options, driver.engine());
        if (!built) throw std::runtime_error(built.error());
        if (auto* task = built->try_state<live::UpdateStarter>(); task && !options_.update_pubkey)
            task->set_starter({});
        app.emplace(*built);
        return *app;
    }
    framework::App& start() {
        if (!app) build();
        driver.start(*app, on_run_event);
        return *app;
    }

    // Pumps the main thread until the predicate holds (bounded).
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return driver.pump_until(done, limit);
    }
    bool has_window(const std::string& label) const { return driver.window(label).has_value(); }

    // Phases of the local-server://status events so far, in order.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& e : driver.events()) {
            if (e.event != "local-server://status") continue;
            auto payload = nlohmann::json::parse(e.payload, nullptr, false);
            if (payload.is_object() && payload.contains("phase")) out.push_back(payload["phase"].get<std::string>());
        }
        return out;
    }

    framework::headless::Driver driver;
    std::optional<framework::App> app;
    // Given to the application when it is built: short health waits, and
    // pollers that sleep on poll_clock().
    backend::BackendTiming timing;

private:
    HomeOptions options_;
    ScratchDir scratch_;
    ScopedEnv env_;
};

}  // namespace qm::main::testing
