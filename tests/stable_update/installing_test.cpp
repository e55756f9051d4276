// Installing a verified update: the payload test, the bring-up lock and the
// setup flag, and what a failed installer launch brings back.

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "connector/connector_manager.h"
#include "bring_up/connection_gate.h"
#include "live/live_address.h"
#include "platform/poison.h"
#include "shell/shell_state.h"
#include "stable_update/installing.h"
#include "stable_update/stable_channel.h"
#include "update_fixture.h"

namespace qm::stable_update {
namespace {

using namespace std::chrono_literals;
using testing::UpdateHome;
using testing::UpdateWorld;
namespace fs = std::filesystem;

// Holds a lock on a thread of its own, as a bring-up does, until dropped.
class GateHeldElsewhere {
public:
    // Returns only once the other thread holds the gate, so a test can rely on it being taken from
    // the next line on.
    explicit GateHeldElsewhere(platform::PoisonLock<std::monostate>& gate)
        : holder_([this, &gate] {
              // Declared before the inner lock and kept to the end of the thread, so the gate
              // stays held throughout the wait below.
              auto held = gate.lock();
              std::unique_lock lock(m_);
              taken_ = true;
              cv_.notify_all();
              // Waiting releases m_, which lets the constructor see taken_ and the destructor set
              // release_.
              cv_.wait(lock, [this] { return release_; });
          }) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return taken_; });
    }
    // Joins the thread, so the gate is free again by the time the object is gone.
    ~GateHeldElsewhere() {
        {
            std::lock_guard lock(m_);
            release_ = true;
        }
        cv_.notify_all();
        holder_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool taken_ = false;
    bool release_ = false;
    // Declared last: the thread uses the mutex, the condition variable and both flags as soon as
    // it starts, and members are initialised in the order of declaration.
    std::thread holder_;
};

// One UpdateWorld serves the whole suite while each test builds its own UpdateHome. SetUp puts the
// bucket back to 204, since an offer scripted by one test would otherwise still stand in the next.
class InstallingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world = new UpdateWorld(); }
    static void TearDownTestSuite() { delete world; }
    void SetUp() override { world->script({{"status", 204}}); }

    // Started with nothing to offer (the setup hook's check ends quietly), then offered 0.3.21.
    static void start(UpdateHome& home) {
        // Repeated here because a test may start several homes: in the loop of
        // AFailedLaunchBringsBackWhatWasRunning the previous round has left an offer behind.
        world->script({{"status", 204}});
        home.home().start();
        // The offer must wait for this, or the check made at the start could already find it.
        ASSERT_TRUE(home.idle());
        world->offer();
    }

    // The offered update, as the stable check finds it.
    static updater::Update found(UpdateHome& home) {
        // Two layers: no outer value means the check failed, no inner value means it found nothing
        // newer. The message tells the two apart.
        auto update = check_stable_update(home.app());
        EXPECT_TRUE(update && *update) << (update ? "no update" : update.error());
        return **update;
    }
    // Runs the installation on the blocking pool while the main thread keeps turning.
    static std::expected<void, std::string> install(UpdateHome& home, const updater::Update& update,
                                                    std::string payload) {
        // App, update and payload are captured by copy, so the task does not depend on the
        // caller's variables.
        auto task = home.app().runtime().spawn_blocking(
            [app = home.app(), update, payload] { return install_stable_update(app, update, payload); });
        EXPECT_TRUE(home.home().until([&] { return task.is_finished(); }));
        // The outer result tells whether the task itself ran through, the inner one is what the
        // installation answered.
        auto result = task.join();
        EXPECT_TRUE(result.has_value()) << result.error().text();
        return *result;
    }
    // Counts what lies in the folder UpdateHome sets as TMPDIR, so 0 means that no installer file
    // was left there.
    static std::size_t leftovers(UpdateHome& home) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home.home().root() / "tmp")) ++n;
        return n;
    }
    static std::optional<std::uint16_t> backend_port(UpdateHome& home) {
        return backend::backend_port(home.app().state<backend::Backend>());
    }
    // Gives 0 when no backend is launched. Callers must test for that before using it with kill,
    // where 0 addresses the whole process group.
    static std::uint32_t backend_pid(UpdateHome& home) {
        auto launch = home.app().state<backend::Backend>().launch.lock();
        return *launch ? (*launch)->pid : 0;
    }

    static inline UpdateWorld* world = nullptr;
};

// Refusals are provoked in the order the installation tests for them: payload, gate, setup flag.
// It is called directly, not through install, because each refusal is expected to return without
// waiting.
TEST_F(InstallingTest, RefusalsStopNothingAndLeaveTheGateAsTheyFoundIt) {
    UpdateHome home(*world, fs::path("/nonexistent/launcher"));
    home.home().mark_runtime_present();
    start(home);
    const auto update = found(home);
    auto& gate = home.app().state<bring_up::ConnectionGate>().gate;
    auto& shell = home.app().state<shell::ShellState>();

    {
        GateHeldElsewhere bring_up(gate);  // a bring-up is under way
        // Empty, one byte, the two letters swapped, and lower case: the last two have the full
        // length, so only the first two bytes can give them away.
        for (const std::string& payload : {std::string(), std::string("M"), std::string("ZM") + world->payload.substr(2),
                                          std::string("mz") + world->payload.substr(2)}) {
            auto refused = install_stable_update(home.app(), update, payload);
            ASSERT_FALSE(refused);
            // The gate is held by the other thread at this moment, so getting this text and not
            // backend_starting_text shows that the payload is tested first.
            EXPECT_EQ(refused.error(), installer_mismatch_text) << "tested before any lock: " << payload.size();
        }
        auto started = std::chrono::steady_clock::now();
        auto refused = install_stable_update(home.app(), update, world->payload);
        EXPECT_EQ(refused.error(), backend_starting_text);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "never waits for the gate";
    }

    // The holder's block has ended, so the gate is free and only this flag can cause the refusal.
    shell.setup_running.store(true);
    auto refused = install_stable_update(home.app(), update, world->payload);
    EXPECT_EQ(refused.error(), setup_running_text);
    // The lock obtained here is a temporary and is released at the end of the statement.
    EXPECT_TRUE(gate.try_lock().has_value()) << "the gate is released again";
    shell.setup_running.store(false);

    EXPECT_EQ(*home.gate().stopped_services.lock(), services_not_recorded);
    EXPECT_FALSE(home.app().state<connector::ConnectorManager>().exiting.load());
    EXPECT_EQ(leftovers(home), 0u);

    // A poisoned gate is held by nobody, yet has to be refused with the same text as a held one.
    qm::testing::poison(gate);
    refused = install_stable_update(home.app(), update, world->payload);
    EXPECT_EQ(refused.error(), backend_starting_text) << "a gate abandoned by a failed bring-up";
}

TEST_F(InstallingTest, AFailedLaunchBringsBackWhatWasRunning) {
    // The cases are no local home, a backend running while the live address points elsewhere, and
    // a live window on the local backend. What must come back differs in each.
    enum class Before { nothing, backend, live_backend };
    for (const Before before : {Before::nothing, Before::backend, Before::live_backend}) {
        SCOPED_TRACE(static_cast<int>(before));
        // The launcher path does not exist, so the installation gets as far as the launch and
        // fails there.
        UpdateHome home(*world, fs::path("/nonexistent/launcher"));
        home.home().install_runtime();
        if (before != Before::nothing) home.home().make_local_home();
        start(home);
        if (before != Before::nothing) {
            ASSERT_TRUE(home.home().until([&] { return home.home().has_window("live"); }));
        }
        auto& live = home.app().state<live::LiveAddress>();
        // Points the live address at another home, so the restarted backend must not take the live
        // window over.
        if (before == Before::backend) live::live_address_set(live, "https://home.example", 0);
        // Noted before the installation for comparison with the new process; 0 in the first case.
        const auto old_pid = backend_pid(home);
        const auto update = found(home);

        auto result = install(home, update, world->payload);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), launch_failed_text);
        EXPECT_EQ(*home.gate().stopped_services.lock(), services_not_recorded) << "the record was taken";
        EXPECT_FALSE(home.app().state<connector::ConnectorManager>().exiting.load()) << "connectors may start again";
        EXPECT_EQ(leftovers(home), 0u) << "the unlaunched installer is removed";
        if (old_pid != 0) {
            // Signal 0 delivers nothing and only asks whether the process exists, so a result
            // other than 0 means it is gone.
            EXPECT_NE(::kill(static_cast<pid_t>(old_pid), 0), 0) << "the old backend was stopped";
        }

        switch (before) {
            case Before::nothing:
                EXPECT_EQ(bring_up::backend_threads_running(), 0u) << "no backend is started";
                // Leaves time for a wrongly started backend to show up before its absence is
                // checked.
                home.driver().pump_for(100ms);
                EXPECT_FALSE(backend_port(home));
                break;
            case Before::backend:
                ASSERT_TRUE(home.home().until([&] { return backend_port(home).has_value(); }));
                EXPECT_NE(backend_pid(home), old_pid);
                home.driver().pump_for(100ms);
                EXPECT_EQ(live::live_address_url(live), "https://home.example") << "the live window keeps its home";
                break;
            case Before::live_backend: {
                // The new backend may listen on another port, so it is not enough that one exists:
                // the live address has to name the same port.
                ASSERT_TRUE(home.home().until([&] {
                    const auto port = backend_port(home);
                    return port && live::live_address_port(live) == *port;
                }));
                EXPECT_NE(backend_pid(home), old_pid);
                const auto origin = "http://127.0.0.1:" + std::to_string(*backend_port(home));
                EXPECT_TRUE(home.home().until([&] {
                    auto w = home.driver().window("live");
                    return w && w->url.starts_with(origin);
                })) << "the live window shows the home again";
                break;
            }
        }
    }
}

TEST_F(InstallingTest, ASignatureRefusedAtTheLastStepStopsNothing) {
    UpdateHome home(*world);
    home.home().install_runtime();
    home.home().make_local_home();
    start(home);
    ASSERT_TRUE(home.home().until([&] { return home.home().has_window("live"); }));
    const auto pid = backend_pid(home);
    const auto update = found(home);
    std::string other = world->payload;
    // Flips one bit far behind the leading "MZ", so the payload test passes and the signature no
    // longer fits.
    other[1000] ^= 0x01;

    auto result = install(home, update, other);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), launch_failed_text);
    // The same process id, unlike after a failed launch, shows that the refusal came before the
    // backend was stopped.
    EXPECT_EQ(backend_pid(home), pid) << "the backend kept running";
    EXPECT_TRUE(backend_port(home));
    EXPECT_EQ(*home.gate().stopped_services.lock(), services_not_recorded);
    EXPECT_FALSE(fs::exists(home.record_file()));
    EXPECT_EQ(leftovers(home), 0u);
}

}  // namespace
}  // namespace qm::stable_update
