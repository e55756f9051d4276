#pragma once
// A headless application for the framework's tests: build it with the
// builder's parts set, start it, then act through `driver`.

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/headless/driver.h"

namespace qm::framework::testing {

inline AppConfig test_config() {
    AppConfig c;
    c.product_name = "Quillmar";
    c.main_binary_name = "quillmar";
    c.version = "0.3.20";
    c.identifier = "com.pelda.quillmar.dev";
    c.app_folder = "com.pelda.quillmar/desktop-home";
    return c;
}

struct Harness {
    headless::Driver driver;
    Builder builder;
    std::optional<App> app;
    std::vector<RunEvent> run_events;

    App& start() {
        auto built = builder.build(test_config(), driver.engine());
        EXPECT_TRUE(built.has_value()) << built.error();
        app.emplace(*built);
        driver.start(*app, [this](const App&, const RunEvent& e) { run_events.push_back(e); });
        return *app;
    }

    // A window on an app page, made on the main thread (the test thread).
    Window window(const std::string& label, WindowSpec spec = {}) {
        spec.label = label;
        if (spec.url.empty()) spec.url = label + ".html";
        auto w = app->create_window(std::move(spec));
        EXPECT_TRUE(w.has_value()) << w.error();
        return *w;
    }

    int count(RunEventKind kind) const {
        int n = 0;
        for (const auto& e : run_events) n += e.kind == kind;
        return n;
    }
};

}  // namespace qm::framework::testing
