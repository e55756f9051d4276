#pragma once
// The assembled application with the runtime stand-in installed (with fault
// switches when given), started to its welcome window, and a saved state
// that says the home is installed and runs: what the home's verbs need.

#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "backend/test_support.h"
#include "framework/headless/driver.h"
#include "main/home_fixture.h"
#include "places/state_files.h"
#include "records/place_records.h"

namespace qm::bring_up::testing {

struct RuntimeHome {
    main::testing::Home home;
    // This process's children before any backend started.
    std::set<pid_t> children_before;

    explicit RuntimeHome(const std::string& faults) {
        home.install_runtime(faults);
        home.start();  // nothing saved yet: the welcome window
        home.driver.pump();
        records::LocalState state;
        state.installed = state.run = true;
        EXPECT_TRUE(places::save_local_state(home.state_dir(), state));
        home.make_local_home();  // an installed home has its folder
        children_before = qm::testing::children_of_self();
    }

    // A command as the welcome window calls it.
    framework::headless::Reply call(const std::string& command, std::string args = "{}") {
        auto reply = home.driver.call(framework::headless::CallerSpec{.label = "welcome"}, command, std::move(args));
        EXPECT_TRUE(reply.has_value()) << command << " was not answered";
        return reply.value_or(framework::headless::Reply{false, "unanswered"});
    }
};

}  // namespace qm::bring_up::testing
