// A quit while a bring-up waits for the backend's health: the backend that
// then answers is stopped, nothing is recorded or saved, and no child of it
// outlives the exit.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "backend/backend_state.h"
#include "backend/test_support.h"
#include "bring_up/bring_up.h"
#include "main/home_fixture.h"

namespace qm::bring_up {
namespace {

using main::testing::Home;
using qm::testing::children_of_self;

std::optional<std::string> file_text(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) return std::nullopt;
    return main::testing::read_file(file);
}

TEST(BringUpQuit, AQuitDuringTheHealthWaitKeepsNoChildAndChangesNoFile) {
    // With the live window asked for and without: a kept child would otherwise
    // be stopped by a failing live session, or not at all.
    for (const bool open_live : {true, false}) {
        SCOPED_TRACE(open_live ? "open live" : "no live window");
        Home home;
        // Healthy only after a while, so that the quit comes while the bring-up waits.
        home.install_runtime(R"({"health_delay_ms": 3000})");
        home.start();  // nothing saved: the welcome window, no bring-up of its own
        home.driver.pump();
        const auto state_before = file_text(home.state_dir() / "local-server.json");
        const auto list_before = file_text(home.state_dir() / "servers.json");
        const auto children_before = children_of_self();

        ::testing::internal::CaptureStderr();
        spawn_backend_thread(*home.app, open_live);
        ASSERT_TRUE(home.until([&] { return children_of_self().size() > children_before.size(); }))
            << "the backend child was never started";
        home.app->exit(0);
        home.driver.pump();
        for (int i = 0; i < 60'000 && backend_threads_running() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(backend_threads_running(), 0u);

        EXPECT_EQ(children_of_self(), children_before) << "a child of the bring-up outlived the exit";
        EXPECT_FALSE(home.app->state<backend::Backend>().child.lock()->has_value());
        EXPECT_EQ(file_text(home.state_dir() / "local-server.json"), state_before);
        EXPECT_EQ(file_text(home.state_dir() / "servers.json"), list_before);
        EXPECT_EQ(home.phases(), std::vector<std::string>{"starting"}) << "never recorded as running";
        EXPECT_EQ(err, "连接后端失败: " + std::string(app_exiting) + "\n");
    }
}

}  // namespace
}  // namespace qm::bring_up
