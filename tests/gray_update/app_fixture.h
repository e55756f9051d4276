#pragma once
// A headless application with the real command table, its folders in a
// temporary place, and the rollout stand-in shared by the suite.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "framework/harness.h"
#include "framework/invocation.h"
#include "gray_update/gray_state.h"
#include "gray_update/machine/credential_files.h"
#include "gray_update/machine/rollout_files.h"
#include "rollout_fixture.h"
#include "stable_update/update_gate.h"

namespace qm::gray_update::testing {

using framework::headless::CallerSpec;
using framework::headless::Reply;

inline const CallerSpec versions_page{.label = "versions", .url = "app://localhost/versions.html"};
inline const CallerSpec enrollment_page{.label = "gray-enrollment", .url = "app://localhost/gray-enrollment.html"};

// The text is encoded as a JSON string here, while replied() takes JSON that is already encoded.
inline Reply refused(std::string_view text) { return {false, framework::json_string(text)}; }
inline Reply replied(std::string json) { return {true, std::move(json)}; }

inline const std::string status_not_enrolled =
    R"({"supported":true,"enrolled":false,"version":"0.3.20","platform":"windows-x86_64-nsis"})";
inline const std::string status_enrolled =
    R"({"supported":true,"enrolled":true,"version":"0.3.20","platform":"windows-x86_64-nsis"})";
inline const std::string status_unsupported = R"({"supported":false,"enrolled":false,"version":"0.3.20"})";

class GrayAppTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<TempDir> service_dir;
    static inline std::unique_ptr<RolloutStandIn> shared_service;
    static void SetUpTestSuite() {
        service_dir = std::make_unique<TempDir>();
        shared_service = std::make_unique<RolloutStandIn>(*service_dir);
    }
    static void TearDownTestSuite() {
        shared_service.reset();
        service_dir.reset();
    }

    TempDir temp;
    // Members are destroyed in reverse order, so the application and the driver are gone before
    // these variables and the folder are.
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", (temp / "data").string()};
    qm::testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (temp / "config").string()};
    framework::headless::Driver driver;
    std::optional<framework::App> app;
    const RolloutStandIn& service = *shared_service;

    void SetUp() override { service.clear_log(); }

    // A copy in the update-capable build (public identifier, UpdateGate) or another one.
    void start(bool supported = true) {
        framework::AppConfig config = framework::testing::test_config();
        config.identifier = supported ? "com.pelda.quillmar" : "com.pelda.quillmar.dev";
        config.package.version_text = "0.3.20";
        framework::Builder builder;
        builder.dialogs();
        // Only a supported copy has the gate, so busy() and hold_busy() belong after start(true).
        if (supported) builder.manage<stable_update::UpdateGate>();
        builder.on_command(commands::invoke_dispatch).https_test_transport(service.transport());
        app.emplace(builder.build(config, driver.engine()).value());
        driver.start(*app);
    }

    Reply call(const CallerSpec& caller, const std::string& command, const std::string& args = "{}") {
        auto reply = driver.call(caller, command, args, std::chrono::seconds(30));
        EXPECT_TRUE(reply) << command << " was not answered";
        // A missing answer is recorded as a failure and the test goes on with a default reply, so
        // the empty optional is not read.
        return reply.value_or(Reply{});
    }

    std::filesystem::path rollout_file(std::string_view name) const { return *rollout_file_path(*app, name); }
    platform::DataProtection protection() const { return *credential_protection(); }
    // Writes the file directly, so the device is enrolled without a request. The default token has
    // 40 characters, within the 32 to 256 that read back.
    void enroll_locally(const std::string& token = std::string(40, 'E')) const {
        ASSERT_TRUE(write_credential_file(rollout_file(enrollment_file_name), token, protection()));
    }
    bool busy() const { return app->state<stable_update::UpdateGate>().busy->load(); }
    void hold_busy(bool held) const { app->state<stable_update::UpdateGate>().busy->store(held); }
};

}  // namespace qm::gray_update::testing
