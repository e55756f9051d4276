// The stored backend child, its launch record and the one-time ticket,
// driven with real child processes and the fake clock.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/poison.h"

#include "backend/backend_state.h"
#include "backend/test_support.h"

namespace qm::backend {
namespace {

using qm::testing::process_exists;
using platform::PoisonLock;

// Just a number kept in the launch record. The children here are plain sleep or true processes and
// nothing listens on it, so backend_port must answer from the record and not from a connection.
constexpr std::uint16_t kPort = 41234;
// Four characters of prefix and 64 of body, the 68 that the hand-out test counts.
const std::string kStateTicket = "qlt_" + std::string(64, 'a');

// Sleeps in real time, unaffected by the fake clock, so advancing that clock past a deadline
// leaves the child running.
platform::Child sleeper() {
    auto child = platform::spawn(platform::Command("/bin/sleep").arg("60"));
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

// A child that has ended but is not reaped yet.
platform::Child ended_child() {
    auto child = platform::spawn(platform::Command("/bin/true"));
    EXPECT_TRUE(child.has_value());
    // waitid blocks until the child has exited, and WNOWAIT leaves it unreaped. Its pid therefore
    // stays taken, and collecting the exit is left to the code under test.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child->id()), &info, WEXITED | WNOWAIT);
    return std::move(*child);
}

std::uint32_t pid_of(const platform::Child& child) { return static_cast<std::uint32_t>(child.id()); }

using qm::testing::poison;

class BackendStateTest : public ::testing::Test {
protected:
    // Used both to stamp a record and to judge its age, so a ticket ages just when a test calls
    // advance.
    platform::FakeClock clock;
    Backend backend;

    // Stores a sleeping child; its pid.
    std::uint32_t store_running() {
        platform::Child child = sleeper();
        // Read before the child is moved into the store; afterwards the local object no longer
        // stands for the process.
        const auto pid = pid_of(child);
        EXPECT_TRUE(
            backend_store_child(backend, std::move(child), start_deadline(kStateTicket, pid, kPort, clock)).has_value());
        return pid;
    }

    // Offers a new child on `port`: refused with `error`, and killed.
    void expect_refused(const std::string& error, std::uint16_t port = kPort) {
        platform::Child child = sleeper();
        const auto pid = pid_of(child);
        EXPECT_EQ(backend_store_child(backend, std::move(child), start_deadline(kStateTicket, pid, port, clock)),
                  std::unexpected(error));
        // Checked right after the call, with no cleanup in between, so the refusal itself must
        // have ended the child.
        EXPECT_FALSE(process_exists(static_cast<pid_t>(pid)));
    }

    // Every query of the child launched as pid on kPort answers "nothing";
    // taking its ticket fails with take_error.
    void expect_no_answers(std::uint32_t pid, const std::string& take_error) {
        EXPECT_EQ(backend_port(backend), std::nullopt);
        EXPECT_EQ(pending_native_pair_backend(backend), std::nullopt);
        EXPECT_FALSE(backend_is_current(backend, pid, kPort));
        // Comes last because a take can use up the ticket, and a used ticket alone would make
        // pending_native_pair_backend answer nothing.
        EXPECT_EQ(take_native_pair_ticket(backend, pid, kPort, clock), std::unexpected(take_error));
    }

    // Ends whatever child a test left stored. After a test that already stopped its backend this
    // is a harmless second stop.
    void TearDown() override { backend_stop(backend); }
};

TEST_F(BackendStateTest, StoredChildAnswersItsPortUntilStopped) {
    const auto pid = store_running();
    EXPECT_EQ(backend_port(backend), kPort);
    EXPECT_TRUE(backend_is_current(backend, pid, kPort));
    EXPECT_EQ(pending_native_pair_backend(backend), std::pair(pid, kPort));

    backend_stop(backend);
    EXPECT_FALSE(process_exists(static_cast<pid_t>(pid)));
    EXPECT_EQ(backend_port(backend), std::nullopt);
    EXPECT_FALSE(backend_is_current(backend, pid, kPort));
    EXPECT_EQ(take_native_pair_ticket(backend, pid, kPort, clock), std::unexpected("本机后端已停止"));
    backend_stop(backend);  // a second stop has nothing to do
    EXPECT_EQ(backend_port(backend), std::nullopt);
}

TEST_F(BackendStateTest, RefusedChildIsKilledAndStoredOneUntouched) {
    const auto stored_pid = store_running();

    // The new child asks for port 40000, so if its record had replaced the stored one, the next
    // two checks would show 40000 instead of 41234.
    expect_refused("本机后端已变化", 40000);
    EXPECT_EQ(backend_port(backend), kPort);
    EXPECT_EQ(pending_native_pair_backend(backend), std::pair(stored_pid, kPort));
}

TEST_F(BackendStateTest, ChildWhosePidDiffersFromItsRecordIsRefused) {
    platform::Child child = sleeper();
    const auto pid = pid_of(child);
    // The store is empty here, so the mismatch alone causes the refusal: a child is accepted only
    // with a record that carries its own pid.
    EXPECT_EQ(backend_store_child(backend, std::move(child), start_deadline(kStateTicket, pid + 1, kPort, clock)),
              std::unexpected("本机后端已变化"));
    EXPECT_FALSE(process_exists(static_cast<pid_t>(pid)));
    EXPECT_EQ(backend_port(backend), std::nullopt);
}

TEST_F(BackendStateTest, ChildThatEndedByItselfHasNoPortButKeepsItsRecord) {
    platform::Child child = ended_child();
    const auto pid = pid_of(child);
    // Storing succeeds although the process is already over: the store compares child and record
    // but does not ask whether the child still runs. The queries below are what notice the exit.
    ASSERT_TRUE(
        backend_store_child(backend, std::move(child), start_deadline(kStateTicket, pid, kPort, clock)).has_value());
    expect_no_answers(pid, "本机后端已变化，请重新启动本机服务");
    // Still stored: another child is refused until a stop.
    expect_refused("本机后端已变化");
}

TEST_F(BackendStateTest, TicketIsHandedOutOnceWithinItsDeadline) {
    const auto pid = store_running();
    // One second short of the limit; the expiry test covers the limit itself.
    clock.advance(std::chrono::seconds(59));
    auto first = take_native_pair_ticket(backend, pid, kPort, clock);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, kStateTicket);
    EXPECT_EQ(first->size(), 68u);
    EXPECT_EQ(take_native_pair_ticket(backend, pid, kPort, clock),
              std::unexpected("本机自动配对已尝试，请重新启动本机服务或手工配对"));
    // The port stays; only the pairing is over.
    EXPECT_EQ(backend_port(backend), kPort);
    EXPECT_EQ(pending_native_pair_backend(backend), std::nullopt);
}

TEST_F(BackendStateTest, TicketExpiresSixtySecondsAfterTheSpawn) {
    const auto pid = store_running();
    // Exactly 60 seconds already counts as expired, so the ticket is good while less than 60
    // seconds have passed.
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(take_native_pair_ticket(backend, pid, kPort, clock),
              std::unexpected("本机自动配对票据已过期，请重新启动本机服务或手工配对"));
    // The expired attempt also used the ticket up, so the answer changes from expired to already
    // tried.
    EXPECT_EQ(take_native_pair_ticket(backend, pid, kPort, clock),
              std::unexpected("本机自动配对已尝试，请重新启动本机服务或手工配对"));
}

TEST_F(BackendStateTest, TakeForAnotherLaunchBurnsTheTicket) {
    struct Case {
        const char* name;
        std::uint32_t pid_offset;
        std::uint16_t port;
    };
    // The braces forbid narrowing from int to uint16_t. kPort + 1 is allowed because it is a
    // constant, 41235, that fits, so kPort has to stay constexpr.
    for (const Case& c : {Case{"wrong port", 0, kPort + 1}, Case{"wrong pid", 1, kPort}}) {
        SCOPED_TRACE(c.name);
        // Both rounds share the fixture's backend, and a second child is refused while one is
        // stored, so the previous round's child must go first.
        backend_stop(backend);
        const auto pid = store_running();
        EXPECT_EQ(take_native_pair_ticket(backend, pid + c.pid_offset, c.port, clock),
                  std::unexpected("本机后端已变化，请重新启动本机服务"));
        // The pid and port are right this time and still fail: one wrong guess costs the ticket,
        // so a caller cannot try combinations until one fits.
        EXPECT_EQ(take_native_pair_ticket(backend, pid, kPort, clock),
                  std::unexpected("本机自动配对已尝试，请重新启动本机服务或手工配对"));
    }
}

TEST_F(BackendStateTest, DiscardActsOnlyOnTheMatchingRecord) {
    const auto pid = store_running();
    // Pid and port must both match. Unlike a take with wrong values, a discard with wrong values
    // leaves the ticket usable.
    discard_native_pair_ticket(backend, pid + 1, kPort);
    discard_native_pair_ticket(backend, pid, kPort + 1);
    EXPECT_EQ(pending_native_pair_backend(backend), std::pair(pid, kPort));

    discard_native_pair_ticket(backend, pid, kPort);
    EXPECT_EQ(pending_native_pair_backend(backend), std::nullopt);
    EXPECT_EQ(backend_port(backend), kPort);
    EXPECT_EQ(take_native_pair_ticket(backend, pid, kPort, clock),
              std::unexpected("本机自动配对已尝试，请重新启动本机服务或手工配对"));
}

TEST_F(BackendStateTest, NoRecordAtAllIsReported) {
    const auto pid = store_running();
    {
        // The inner block releases the lock before the take below, which needs the same lock.
        auto launch = backend.launch.lock();
        launch->reset();
    }
    EXPECT_EQ(take_native_pair_ticket(backend, pid, kPort, clock), std::unexpected("本机配对票据不可用"));
    // The child is still running, but the port is known from the record alone, so without a record
    // there is none to report.
    EXPECT_EQ(backend_port(backend), std::nullopt);
}

TEST_F(BackendStateTest, PoisonedChildLockAnswersFixedResults) {
    const auto pid = store_running();
    poison(backend.child);

    expect_no_answers(pid, "无法核对本机后端");

    expect_refused("后端状态不可用");

    backend_stop(backend);  // does nothing: the child keeps running
    EXPECT_TRUE(process_exists(static_cast<pid_t>(pid)));
    // Clean up through the lock by hand.
    auto stored = backend.child.lock();
    // TearDown's backend_stop does nothing once the child lock is poisoned, so the stored child
    // has to be dropped here. The lock still gives access to its value after poisoning.
    stored->reset();
}

TEST_F(BackendStateTest, PoisonedLaunchLockStillLetsStopRemoveTheChild) {
    const auto pid = store_running();
    poison(backend.launch);

    expect_no_answers(pid, "无法核对本机配对");
    // Has no result to check; it must simply return when the launch lock is poisoned.
    discard_native_pair_ticket(backend, pid, kPort);

    backend_stop(backend);
    EXPECT_FALSE(process_exists(static_cast<pid_t>(pid)));

    // The stop above emptied the child slot, so this refusal comes from the launch lock and not
    // from a child already stored.
    expect_refused("本机配对状态不可用");
}

}  // namespace
}  // namespace qm::backend
