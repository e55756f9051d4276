// The private bus and keyring of a test go with the test's process, however
// that process ends: a crashed test leaves no daemon running.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connector/keyring_fixture.h"
#include "places/temp_dir.h"

namespace qm::connector::testing {
namespace {

using namespace std::chrono_literals;

TEST(PrivateKeyringDeathTest, ItsDaemonsEndWithATestProcessThatCrashes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The crashing process makes its folders in here, so that whatever it
    // started names this folder.
    qm::testing::TempDir scratch;
    qm::testing::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
    EXPECT_DEATH(
        {
            const rlimit no_core{};  // nothing to keep of this crash
            ::setrlimit(RLIMIT_CORE, &no_core);
            PrivateKeyring keyring;
            keyring.start_keyring(true);
            if (!::testing::Test::HasFailure()) std::fprintf(stderr, "the keyring runs\n");
            std::abort();
        },
        "the keyring runs");

    // The system ends them a moment after their parent.
    std::vector<std::string> left = keyring_detail::processes_naming(scratch.path().string());
    for (int i = 0; i < 500 && !left.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        left = keyring_detail::processes_naming(scratch.path().string());
    }
    for (const std::string& process : left) ::kill(std::stoi(process), SIGKILL);  // nothing outlives the test
    EXPECT_TRUE(left.empty()) << "a daemon of the crashed test's keyring was left running: " << left.front();
}

}  // namespace
}  // namespace qm::connector::testing
