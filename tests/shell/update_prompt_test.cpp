// The update prompt of the version operations: its parent window, its
// buttons and its answer.

#include <future>

#include <gtest/gtest.h>

#include "live/app_windows.h"
#include "shell/update_prompt.h"
#include "shell_app.h"

namespace qm::shell::testing {
namespace {

// Runs versions_dialog_task on a second thread while the test thread pumps the headless
// application, then inspects the one dialog the driver recorded. The answer is set before the task
// starts, so the dialog finds it waiting. One test varies the open windows to find the prompt's
// parent, the other varies the kind of dialog and the button pressed. Each case starts an
// application of its own, so windows and recorded dialogs do not mix.
TEST(UpdatePrompt, ParentedToTheFirstOpenOfVersionsLiveWelcomeMain) {
    struct Case {
        std::vector<std::string> open;
        std::optional<std::string> parent;
    };
    // Each row removes the preferred window of the row before. In the last row only computers is
    // open, and the prompt has no parent: a window outside the four is not chosen.
    const Case cases[] = {
        {{"main", "welcome", "live", "versions"}, "versions"},
        {{"main", "welcome", "live"}, "live"},
        {{"main", "welcome"}, "welcome"},
        {{"main"}, "main"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent.value_or("none"));
        ShellApp shell;
        App& app = shell.start();
        // Another window keeps the application running once welcome is closed.
        ASSERT_TRUE(live::build_app_window(app, "computers", "computers.html", "连接的电脑", 760, 760));
        if (std::find(c.open.begin(), c.open.end(), "welcome") == c.open.end()) shell.driver.close_window("welcome");
        for (const auto& label : c.open) {
            // Start-up has already opened welcome, so a row that lists it has nothing to build.
            if (label == "welcome") continue;
            ASSERT_TRUE(live::build_app_window(app, label, label + ".html", label, 900, 660));
        }
        shell.driver.pump();

        shell.driver.answer_dialog({.confirmed = true});
        // The launch policy matters: a deferred task would report deferred to wait_for and never
        // ready, so the pump below would not see it finish.
        auto result = std::async(std::launch::async, [&] { return versions_dialog_task(app, "有新版本 0.3.21", true); });
        ASSERT_TRUE(shell.driver.pump_until(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_TRUE(result.get());
        const auto shown = shell.driver.dialogs_shown();
        ASSERT_EQ(shown.size(), 1u);
        const auto* prompt = std::get_if<framework::ConfirmDialog>(&shown[0]);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->parent, c.parent);
        EXPECT_EQ(prompt->title, "Quillmar 更新");
        EXPECT_EQ(prompt->message, "有新版本 0.3.21");
        EXPECT_EQ(prompt->ok_label, "更新并重启");
        EXPECT_EQ(prompt->cancel_label, "稍后");
        EXPECT_EQ(prompt->kind, framework::DialogKind::info);
    }
}

TEST(UpdatePrompt, AnswersWhetherTheFirstButtonWasPressed) {
    struct Case {
        bool confirm;
        bool pressed;
    };
    // The fourth pairing, a confirm dialog with its button pressed, is what the parent test above
    // uses.
    for (const Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(::testing::Message() << "confirm " << c.confirm << " pressed " << c.pressed);
        ShellApp shell;
        App& app = shell.start();
        shell.driver.answer_dialog({.confirmed = c.pressed});
        auto result = std::async(std::launch::async, [&] { return versions_dialog_task(app, "已是最新版本", c.confirm); });
        ASSERT_TRUE(shell.driver.pump_until(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(result.get(), c.pressed);
        const auto shown = shell.driver.dialogs_shown();
        ASSERT_EQ(shown.size(), 1u);
        // With confirm false a plain message is shown instead, yet the task still returns the
        // scripted answer.
        EXPECT_EQ(std::holds_alternative<framework::ConfirmDialog>(shown[0]), c.confirm);
        if (const auto* message = std::get_if<framework::MessageDialog>(&shown[0])) {
            EXPECT_EQ(message->title, "Quillmar 更新");
            EXPECT_EQ(message->parent, "welcome");
        }
    }
}

}  // namespace
}  // namespace qm::shell::testing
