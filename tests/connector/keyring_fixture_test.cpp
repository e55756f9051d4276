// The private bus and keyring of a test go with the test's process, however
// that process ends: a crashed test leaves no daemon running.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "connector/keyring_fixture.h"
#include "places/temp_dir.h"
#include "platform/unique_fd.h"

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
            // A death test shows only what its child writes to its standard
            // error: the child's own failures are written there, so that a
            // keyring that did not come up says why.
            ::testing::TestPartResultArray failures;
            ::testing::ScopedFakeTestPartResultReporter reporter(&failures);
            PrivateKeyring keyring;
            keyring.start_keyring(true);
            for (int i = 0; i < failures.size(); ++i)
                std::fprintf(stderr, "%s\n", failures.GetTestPartResult(i).message());
            if (failures.size() == 0) std::fprintf(stderr, "the keyring runs\n");
            std::abort();
        },
        "the keyring runs");

    // The system ends them a moment after their parent.
    std::vector<pid_t> left = keyring_detail::processes_naming(scratch.path().string());
    for (int i = 0; i < 500 && !left.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        left = keyring_detail::processes_naming(scratch.path().string());
    }
    std::string named;
    for (const pid_t process : left) named += "\n  " + keyring_detail::described(process);
    for (const pid_t process : left) ::kill(process, SIGKILL);  // nothing outlives the test
    EXPECT_TRUE(left.empty()) << "a process of the crashed test's keyring was left running:" << named;
    // Its socket folder is outside `scratch`; it goes as the next program's sweep would take it.
    platform::testing::remove_folders_of_ended_tests(platform::testing::socket_folder_parent);
}

// The fixture's bus counts as up once it answers. Its socket is there a
// moment before the daemon listens on it: a socket in that state is no bus
// yet, for a keyring started then is refused and never joins it.
TEST(PrivateKeyringBus, IsUpOnceItAnswersNotOnceItsSocketIsThere) {
    platform::testing::SocketDir dir;
    const std::string bound_path = (dir / "bound").string();
    const platform::UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un bound_address{};
    bound_address.sun_family = AF_UNIX;
    std::snprintf(bound_address.sun_path, sizeof bound_address.sun_path, "%s", bound_path.c_str());
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&bound_address), sizeof bound_address), 0);
    PrivateKeyring keyring;

    const struct {
        const char* what;
        std::string address;
        bool up;
    } cases[] = {
        {"a socket bound that does not listen yet", "unix:path=" + bound_path, false},
        {"the fixture's own bus", keyring.address(), true},
    };
    for (const auto& c : cases) EXPECT_EQ(keyring_detail::bus_answers(c.address), c.up) << c.what;
}

}  // namespace
}  // namespace qm::connector::testing
