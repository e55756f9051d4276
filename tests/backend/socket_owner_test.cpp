// Who holds the listener on a loopback port, told from /proc.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "backend/loopback_socket.h"
#include "backend/socket_owner.h"
#include "backend/test_support.h"
#include "platform/line_reader.h"

namespace qm::backend {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A process that listens on 127.0.0.1:port, run through `sh -c` so that the
// listener is the shell's child when `through_shell` is set.
platform::Child listening_process(std::uint16_t port, bool through_shell) {
    // Ends with its parent, so that nothing outlives the test.
    const std::string script =
        "import os,socket,time\n"
        "parent=os.getppid()\n"
        "s=socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('127.0.0.1'," + std::to_string(port) + "))\n"
        "s.listen()\n"
        "while os.getppid()==parent: time.sleep(0.05)\n";
    platform::Command command = through_shell ? platform::Command("/bin/sh") : platform::Command("/usr/bin/python3");
    if (through_shell)
        command.args({"-c", "/usr/bin/python3 -c \"$0\"; :", script});
    else
        command.args({"-c", script});
    command.stdout_to(platform::Stdio::null()).stderr_to(platform::Stdio::null());
    // A group of its own, so that the test ends the grandchild with its shell.
    command.new_session();
    auto child = platform::spawn(command);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

bool wait_for_listener(std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        if (LoopbackConnection::connect(port, 100ms)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(SocketOwner, ListenerOfTheProcessOrItsDescendantsOnly) {
    for (bool through_shell : {false, true}) {
        SCOPED_TRACE(through_shell ? "listener is a grandchild" : "listener is the child");
        auto port = try_bind_loopback(0);
        ASSERT_TRUE(port.has_value());
        EXPECT_FALSE(loopback_listener_owned_by(*port, ::getpid()));

        platform::Child owner = listening_process(*port, through_shell);
        ASSERT_TRUE(wait_for_listener(*port));
        auto other = platform::spawn(platform::Command("/bin/sleep").arg("30"));
        ASSERT_TRUE(other.has_value());

        EXPECT_TRUE(loopback_listener_owned_by(*port, owner.id()));
        EXPECT_FALSE(loopback_listener_owned_by(*port, other->id()));
        EXPECT_FALSE(loopback_listener_owned_by(static_cast<std::uint16_t>(*port + 1), owner.id()));
        ::kill(-owner.id(), SIGKILL);
        (void)owner.wait();
    }
}

TEST(SocketOwner, EveryListenerOnThePortMustBelongToTheProcess) {
    // Two listeners on one port (SO_REUSEPORT): ours and one of another process.
    auto listen_reuse = [](std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        return platform::UniqueFd(fd);
    };
    auto port = try_bind_loopback(0);
    ASSERT_TRUE(port.has_value());
    platform::UniqueFd ours = listen_reuse(*port);
    EXPECT_TRUE(loopback_listener_owned_by(*port, ::getpid()));

    // Started in the background of a shell that ends at once, so that it is not our descendant.
    const std::string script =
        "import os,socket,time\n"
        "s=socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEPORT,1)\n"
        "s.bind(('127.0.0.1'," + std::to_string(*port) + "))\n"
        "s.listen()\n"
        "print(os.getpid(),flush=True)\n"
        "time.sleep(30)\n";
    platform::Command command("/bin/sh");
    command.args({"-c", "/usr/bin/python3 -c \"$0\" &", script})
        .stdout_to(platform::Stdio::pipe())
        .stderr_to(platform::Stdio::null());
    auto shell = platform::spawn(command);
    ASSERT_TRUE(shell.has_value());
    platform::LineReader output(shell->take_stdout(), 64);
    ASSERT_TRUE(shell->wait().has_value());
    auto line = output.next();
    ASSERT_TRUE(line.has_value() && line->has_value());
    const pid_t stranger = std::stoi(**line);
    EXPECT_FALSE(loopback_listener_owned_by(*port, ::getpid()));
    ::kill(stranger, SIGKILL);
}

// The procfs tables, read where the kernel's socket diagnostics are missing,
// on a made-up process tree.
TEST(SocketOwner, ProcTablesAndProcessTree) {
    qm::testing::TempDir proc;
    const std::string heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                                "timeout inode\n";
    auto row = [](const std::string& local, const std::string& state, const std::string& inode) {
        return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " +
               inode + " 1 0000000000000000 100 0 0 10 0\n";
    };
    auto process = [&](pid_t pid, pid_t parent, const std::string& command, std::vector<std::string> sockets) {
        const auto dir = proc / std::to_string(pid);
        qm::testing::write_file(dir / "stat", std::to_string(pid) + " (" + command + ") S " + std::to_string(parent) +
                                                  " 1 1 0 -1\n");
        fs::create_directories(dir / "fd");
        int fd = 3;
        for (const auto& inode : sockets) fs::create_symlink("socket:[" + inode + "]", dir / "fd" / std::to_string(fd++));
        fs::create_symlink("/dev/null", dir / "fd" / "0");
    };
    // Port 0x1F90 = 8080: a listener on 127.0.0.1 (111), a connection in TIME_WAIT, a listener on
    // another port (222); in tcp6 one on every address (333), which loses to the exact one.
    qm::testing::write_file(proc / "net" / "tcp", heading + row("0100007F:1F90", "0A", "111") +
                                                      row("0100007F:1F90", "06", "0") +
                                                      row("0100007F:1F91", "0A", "222"));
    qm::testing::write_file(proc / "net" / "tcp6",
                            heading + row("00000000000000000000000000000000:1F90", "0A", "333"));
    process(100, 1, "runtime", {"5"});
    process(200, 100, "worker (a) b", {"111"});
    process(300, 1, "stranger", {"222", "333"});

    EXPECT_TRUE(loopback_listener_owned_by(8080, 100, proc.path()));   // through its worker
    EXPECT_TRUE(loopback_listener_owned_by(8080, 200, proc.path()));
    EXPECT_FALSE(loopback_listener_owned_by(8080, 300, proc.path()));
    EXPECT_TRUE(loopback_listener_owned_by(8081, 300, proc.path()));
    EXPECT_FALSE(loopback_listener_owned_by(8081, 100, proc.path()));
    EXPECT_FALSE(loopback_listener_owned_by(8082, 100, proc.path()));  // nothing listens

    // With no exact listener, the one on every address decides.
    qm::testing::write_file(proc / "net" / "tcp", heading);
    EXPECT_TRUE(loopback_listener_owned_by(8080, 300, proc.path()));
    EXPECT_FALSE(loopback_listener_owned_by(8080, 100, proc.path()));
}

}  // namespace
}  // namespace qm::backend
