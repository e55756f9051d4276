// Reading a child's output to its end when the child has ended but something
// it started still holds its pipes open.

#include "platform/child_output.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/probe.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using testing::ended_or_zombie;
using testing::ends_soon;
using testing::probe;

TEST(ChildOutput, DrainingEndsOnceTheChildHasEndedWhateverHoldsThePipes) {
    struct Case {
        const char* name;
        const char* mode;       // the probe's: its helper stays in the group, or leaves it
        bool own_group;
        bool helper_survives;   // out of the group kill's reach: only the limit ends the reading
    };
    const Case cases[] = {
        {"helper in the child's group goes with it", "orphan", true, false},
        {"helper that left the group", "escape", true, true},
        {"child without a group of its own", "orphan", false, true},
    };
    // More than a pipe holds: the child ends only after most of it was read.
    const std::string written(200'000, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command command = probe({c.mode, std::to_string(written.size())});
        command.stdout_to(Stdio::pipe()).stderr_to(Stdio::pipe());
        if (c.own_group) command.new_session();
        auto child = spawn(command);
        ASSERT_TRUE(child.has_value()) << child.error();
        std::string out;
        auto drained = drain_child_output(*child, [&](std::string_view piece) { out += piece; }, 200ms);
        ASSERT_TRUE(drained.has_value()) << drained.error();

        const auto line_end = out.find('\n');
        ASSERT_NE(line_end, std::string::npos) << out;
        const pid_t helper = std::stoi(out.substr(0, line_end));
        // Nothing the child wrote before its end is lost.
        EXPECT_EQ(out.substr(line_end + 1), written);
        const bool ended = c.helper_survives ? ended_or_zombie(helper) : ends_soon(helper);
        if (!ended) ::kill(helper, SIGKILL);  // whatever was found, nothing outlives the test
        EXPECT_EQ(ended, !c.helper_survives);
        // The child is left for its owner to reap.
        auto status = child->wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->success()) << status->to_string();
    }
}

TEST(ChildOutput, DrainingStopsAtItsBoundWhileAHelperThatLeftTheGroupWritesOn) {
    // Far more than the bound lets through: a drain that reads while the
    // writer goes on takes all of it.
    constexpr std::size_t flood = 64 << 20;
    Command command = probe({"flood", std::to_string(flood)});
    command.stdout_to(Stdio::pipe()).stderr_to(Stdio::pipe()).new_session();
    auto child = spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    std::string head;  // the helper's id, written before the child ended
    std::size_t late = 0;
    auto drained = drain_child_output(
        *child,
        [&](std::string_view piece) {
            const auto y = piece.find('y');
            head += piece.substr(0, y);
            if (y != std::string_view::npos) late += piece.size() - y;
            // A reader slower than the writer: the pipe is never empty when it looks.
            std::this_thread::sleep_for(1ms);
        },
        200ms);
    const auto line_end = head.find('\n');
    const pid_t helper = line_end == std::string::npos ? 0 : std::stoi(head.substr(0, line_end));
    if (helper > 0) ::kill(helper, SIGKILL);  // it has written enough either way
    ASSERT_TRUE(drained.has_value()) << drained.error();
    ASSERT_GT(helper, 0) << head;
    EXPECT_GT(late, 0u) << "the helper's writing was not read at all";
    EXPECT_LT(late, flood / 4) << "reading went on after its bound for as long as the helper wrote";
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->to_string();
}

TEST(ChildOutput, AChildThatEndsAloneIsReadToTheEnd) {
    Command command = probe({"args", "one", "two"});
    command.stdout_to(Stdio::pipe()).stderr_to(Stdio::pipe()).new_session();
    auto child = spawn(command);
    ASSERT_TRUE(child.has_value());
    std::string out;
    ASSERT_TRUE(drain_child_output(*child, [&](std::string_view piece) { out += piece; }, 0ms).has_value());
    EXPECT_EQ(out, "one\ntwo\n");
    EXPECT_TRUE(child->wait()->success());
}

}  // namespace
}  // namespace qm::platform
