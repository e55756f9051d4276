/*
 * Gives a test a complete application to drive and a view of what its connector children received.
 * The constructor redirects the configuration and data folders, then builds and starts the App; a
 * test next writes a scenario, pairs a home and runs operations through the manager. The manager's
 * state is shared with the connector's threads, so the helpers that look into it take its lock,
 * except entry_unlocked, whose caller holds it. The test's own thread is the main thread and has
 * to pump while an operation waits for a dialog.
 */
#pragma once
// The connector on the headless engine, in private folders, with the runtime
// stand-in installed as the application's runtime: its children are real
// processes, driven by a scenario file in the connections folder, and they
// log what they received there. Teardown stops every connector, waits for
// the connector's threads and fails on a child left behind.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/backend_state.h"
#include "backend/test_support.h"
#include "commands/dispatcher.h"
#include "connector/connector_manager.h"
#include "connector/credentials.h"
#include "connector/registrations.h"
#include "framework/headless/driver.h"
#include "main/configuration.h"
#include "places/temp_dir.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "shell/shell_state.h"

namespace qm::connector::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using framework::App;
using framework::headless::CallerSpec;
using framework::headless::Driver;
using framework::headless::Reply;
using qm::testing::children_of_self;
using qm::testing::read_file;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using qm::testing::write_file;

// The home id is the key of the connectors map, so two different ones let a test run two homes
// side by side.
inline const std::string kHome = "0123456789abcdef0123456789abcdef";
inline const std::string kHome2 = "fedcba9876543210fedcba9876543210";
inline const std::string kToken = "qct_" + std::string(40, 'k');
// Hexadecimal only if `c` is a hex digit, which is up to the caller.
inline std::string hex32(char c) { return std::string(32, c); }

// Registrations made here share the connector id and differ in what is passed in, so two of them
// need different homes to be told apart.
inline records::Registration registration_for(std::string home, std::string origin = "https://home.example",
                                              records::CredentialStorage storage =
                                                  records::CredentialStorage::private_file) {
    return records::Registration{.origin = std::move(origin),
                                 .home_instance_id = std::move(home),
                                 .connector_id = hex32('c'),
                                 .name = "书房电脑",
                                 .paired_principal_id = hex32('1'),
                                 .credential_epoch = hex32('2'),
                                 .trust_epoch = hex32('3'),
                                 .storage = storage,
                                 .enabled = true};
}

// lstat looks at a link itself, not at its target. The mask drops the file type and keeps the
// permission bits: 0100600 becomes 0600. If the call fails, that is recorded and the result is 0.
inline mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The member order matters. The folder comes first, then the variables that point into it, then
// driver and app; destruction runs backwards, so the application is gone before the environment is
// restored and the folder removed.
struct ConnectorApp {
    TempDir root;
    ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").string()};
    ScopedEnv data_home{"XDG_DATA_HOME", (root / "data").string()};
    Driver driver;
    // Empty until the constructor's body has built the application, which needs the folders and
    // the driver first.
    std::optional<App> app;
    // Shared, so a test can still look into the store while the manager uses it.
    std::shared_ptr<MemorySecretStore> memory_store = std::make_shared<MemorySecretStore>();

    // `clock`: the application's; none: the real one.
    explicit ConnectorApp(std::string identifier = std::string(main::dev_identifier), bool install_runtime = true,
                          std::shared_ptr<platform::Clock> clock = nullptr) {
        platform::ignore_sigpipe();
        fs::create_directories(resource_dir());
        if (install_runtime) qm::testing::install_standin(resource_dir(), true);
        framework::Builder builder;
        builder.dialogs()
            .manage<backend::Backend>()
            .manage<shell::ShellState>()
            .manage<ConnectorManager>()
            .on_command(commands::invoke_dispatch)
            .resource_dir(resource_dir());
        // The clock has to reach the builder before build().
        if (clock) builder.clock(std::move(clock));
        auto built = builder.build(main::build_context_config(identifier), driver.engine());
        EXPECT_TRUE(built.has_value()) << built.error();
        app.emplace(*built);
        driver.start(*app);
        manager().timings.answer_wait = 20s;  // generous on a busy machine; failing runs say so sooner
    }

    // Connectors are stopped first and their threads waited for, as a thread still running could
    // still own a child. Only then does the check for children mean anything. The members, and
    // with them manager(), are still alive here.
    ~ConnectorApp() {
        stop_all_connectors(manager());
        EXPECT_TRUE(manager().wait_for_threads(20s)) << "a connector thread did not end";
        EXPECT_TRUE(children_of_self().empty()) << "a child was left behind";
    }

    ConnectorManager& manager() { return app->state<ConnectorManager>(); }
    fs::path resource_dir() const { return root / "resources"; }
    fs::path data_dir() const { return root / "data" / "com.pelda.quillmar" / "desktop-home"; }
    fs::path config_dir() const { return root / "config" / "com.pelda.quillmar" / "desktop-home"; }
    fs::path connections() const { return data_dir() / "computer-connections"; }
    fs::path secrets() const { return connections() / "secrets"; }

    // Call it before pair(), which stores the credential in whichever store the manager has at
    // that moment.
    void use_memory_store() { manager().secret_store = memory_store; }

    // The scenario the connector children follow.
    void scenario(const nlohmann::json& scenario) const {
        fs::create_directories(connections());
        // create_directories leaves the mode to the umask, so both folders are set to owner only
        // (0700) explicitly.
        fs::permissions(data_dir(), fs::perms::owner_all);
        fs::permissions(connections(), fs::perms::owner_all);
        write_file(connections() / "connector-scenario.json", scenario.dump());
    }

    // What the children logged, in order.
    std::vector<nlohmann::json> child_log() const {
        std::vector<nlohmann::json> events;
        // A log that does not exist yet gives an empty list, so a test may poll before the first
        // child has started.
        std::ifstream in(connections() / "connector-log.jsonl");
        for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
        return events;
    }
    std::vector<nlohmann::json> child_events(const std::string& kind) const {
        std::vector<nlohmann::json> found;
        for (auto& e : child_log())
            if (e["event"] == kind) found.push_back(e);
        return found;
    }

    // A registration in the loaded configuration (saved), with its credential stored.
    void pair(const records::Registration& registration, const std::string& token = kToken) {
        // Comes before the lock and before the configuration is dereferenced, since this call
        // loads it. A failed ASSERT returns from pair() only; the calling test goes on.
        ASSERT_TRUE(load_registrations(manager(), connections()).has_value());
        auto state = manager().state.lock();
        ASSERT_TRUE(add_registration(connections(), *state->configuration, registration).has_value());
        // Home and connector id together name the credential, so both are taken from the
        // registration just added.
        const auto identity = CredentialIdentity{registration.home_instance_id, registration.connector_id};
        ASSERT_TRUE(store_computer_credential(*manager().secret_store, secrets(), identity, registration.storage, token)
                        .has_value());
    }

    // Takes no lock: the caller holds the state's. The pointer leads into the map and must not be
    // used after the lock is released or the entry erased.
    std::optional<ConnectorEntry*> entry_unlocked(ConnectorState& state, const std::string& home) {
        auto found = state.connectors.find(home);
        if (found == state.connectors.end()) return std::nullopt;
        return &found->second;
    }

    // Polls the home's running entry until `done` holds for it (or time runs out).
    bool wait_for_entry(const std::string& home, const std::function<bool(const ConnectorEntry&)>& done,
                        std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                // Held for one look and released before the sleep, or the connector's thread could
                // not make the change waited for. `done` runs under the lock and must not take it
                // again, for example through status_of. A missing entry counts as not yet.
                auto state = manager().state.lock();
                auto found = state->connectors.find(home);
                if (found != state->connectors.end() && done(found->second)) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // An empty string means that the home has no entry.
    std::string status_of(const std::string& home) {
        auto state = manager().state.lock();
        auto found = state->connectors.find(home);
        return found == state->connectors.end() ? "" : std::string(connector_status_word(found->second.status));
    }

    // Runs fn on another thread (dialogs block their caller) while this,
    // the main thread, pumps; answers each dialog from `answers` in turn.
    template <class F>
    auto run_with_dialogs(F fn, std::vector<framework::DialogAnswer> answers = {}) {
        // Queued before the operation starts, so that its first dialog already finds an answer.
        for (auto& answer : answers) driver.answer_dialog(answer);
        // The launch policy is needed: a deferred call would run only in get() and would not count
        // as ready while pumping.
        auto future = std::async(std::launch::async, std::move(fn));
        EXPECT_TRUE(driver.pump_until(
            [&] { return future.wait_for(0ms) == std::future_status::ready; }, 60s))
            << "the operation did not end";
        // Hands on what fn returned or threw.
        return future.get();
    }
};

inline framework::DialogAnswer accept() { return {.confirmed = true}; }
inline framework::DialogAnswer decline() { return {.confirmed = false}; }

}  // namespace qm::connector::testing
