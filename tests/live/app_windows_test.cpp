// Opening app windows: once per label, with the minimum-size rule.

#include <gtest/gtest.h>

#include "framework/harness.h"
#include "live/app_windows.h"

namespace qm::live {
namespace {

using framework::testing::Harness;

TEST(AppWindows, MinimumSizeIsTheSizeCappedAt900By600) {
    struct Case {
        const char* label;
        double width, height, min_width, min_height;
    };
    // Each side is capped on its own: 1440 by 960 gives a minimum of 900 by 600, while 620 by 690
    // keeps its width and gives 620 by 600. A window smaller than the cap cannot shrink below its
    // opening size.
    const Case cases[] = {
        {"gray-enrollment", 520, 420, 520, 420},
        {"main", 1440, 960, 900, 600},
        {"model-settings", 620, 690, 620, 600},
        {"computers", 760, 760, 760, 600},
        {"versions", 900, 660, 900, 600},
    };
    Harness h;
    h.start();
    // All cases share one app, so every label must differ; a repeated one would bring back the
    // earlier window and not build a new one.
    for (const auto& c : cases) {
        ASSERT_TRUE(build_app_window(*h.app, c.label, "x.html", "t", c.width, c.height)) << c.label;
        auto w = h.driver.window(c.label);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->width, c.width) << c.label;
        EXPECT_EQ(w->height, c.height) << c.label;
        EXPECT_EQ(w->min_width, c.min_width) << c.label;
        EXPECT_EQ(w->min_height, c.min_height) << c.label;
    }
}

TEST(AppWindows, ASecondOpenOnlyShowsAndFocusesTheFirst) {
    Harness h;
    h.start();
    ASSERT_TRUE(build_app_window(*h.app, "model-settings", "model-settings.html", "配置模型", 620, 690));
    ASSERT_TRUE(build_app_window(*h.app, "other", "starting.html", "Other", 800, 600));
    // Hiding the first window after the second was opened gives the reopening something to change:
    // it must become visible and take the focus from "other".
    ASSERT_TRUE(h.app->get_window("model-settings")->hide());
    h.driver.pump();

    // Everything but the label differs from the first call, so the old address, title and width
    // below prove that nothing was rebuilt.
    ASSERT_TRUE(build_app_window(*h.app, "model-settings", "versions.html?x=1", "another", 1000, 1000));
    h.driver.pump();
    auto w = h.driver.window("model-settings");
    ASSERT_TRUE(w);
    EXPECT_EQ(h.driver.window_labels(), (std::vector<std::string>{"model-settings", "other"}));
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    EXPECT_FALSE(h.driver.window("other")->focused);
    EXPECT_EQ(w->url, "app://localhost/model-settings.html");
    EXPECT_EQ(w->title, "配置模型");
    EXPECT_EQ(w->width, 620);
}

TEST(AppWindows, APageQueryStaysPartOfTheAddress) {
    Harness h;
    h.start();
    ASSERT_TRUE(build_app_window(*h.app, "main", "index.html?lang=zh-Hans", "Quillmar Dev · 界面预览", 1440, 960));
    EXPECT_EQ(h.driver.window("main")->url, "app://localhost/index.html?lang=zh-Hans");
}

}  // namespace
}  // namespace qm::live
