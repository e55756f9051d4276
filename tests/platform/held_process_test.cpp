// A process held by a pidfd, and waiting for the first of several to end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "platform/held_process.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "platform/process_state.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using testing::probe;
using testing::runs;

// Whichever of the processes ends first wakes the wait, not only the first
// one watched: with a far deadline it answers as soon as the second of three
// has ended, while the others still run.
TEST(HeldProcessWait, WaitForFirstAnswersWhenAnyOfThemEnds) {
    std::vector<Child> children;
    std::vector<HeldProcess> held;
    for (int i = 0; i < 3; ++i) {
        auto child = spawn(probe({"hang"}));
        ASSERT_TRUE(child.has_value()) << child.error();
        held.push_back(HeldProcess::open(child->id()));
        ASSERT_TRUE(held.back()) << "child " << i << " could not be held";
        children.push_back(std::move(*child));
    }
    const std::vector<const HeldProcess*> watched{&held[0], &held[1], &held[2]};
    auto waited = std::async(std::launch::async,
                             [&] { return wait_for_first(watched, std::chrono::steady_clock::now() + 1h); });
    ASSERT_TRUE(children[1].kill().has_value());

    const bool answered = waited.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the wait did not answer when the second process ended";
    // Still running: the answer came from the second one.
    EXPECT_TRUE(runs(children[0].id()) && runs(children[2].id())) << "another process ended too";
    if (!answered) {
        // Lets a wait that watches only some of them return, so that the test ends.
        for (Child& child : children) (void)child.kill();
    }
    EXPECT_TRUE(waited.get()) << "the wait says none ended";
    EXPECT_TRUE(held[1].ended());
    EXPECT_FALSE(held[0].ended() || held[2].ended());
}

}  // namespace
}  // namespace qm::platform
