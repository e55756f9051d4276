#include "backend/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qm::backend {

namespace {

using std::chrono::milliseconds;

// Port and address go in network byte order: 8080 (0x1F90) is stored as the bytes 1F 90.
sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Waits until the socket is ready for `events`; ETIMEDOUT when the time runs out.
std::expected<void, int> wait_ready(int fd, short events, milliseconds timeout) {
    // Fixed once, so interruptions and early wake-ups do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounds toward zero: with 0.6 ms left, poll gets 0 and returns at once, and the loop goes
        // round until the deadline has really passed. A timeout of zero can still get one look at
        // the socket.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::unexpected(ETIMEDOUT);
        pollfd entry{.fd = fd, .events = events, .revents = 0};
        const int rc = ::poll(&entry, 1, static_cast<int>(left.count()));
        // An error or hang-up also counts as ready; the caller's next call on the socket reports
        // it.
        if (rc > 0) return {};
        if (rc == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(ETIMEDOUT);
            continue;
        }
        if (errno != EINTR) return std::unexpected(errno);
    }
}

}  // namespace

std::expected<LoopbackConnection, int> LoopbackConnection::connect(std::uint16_t port, milliseconds timeout) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(errno);
    const sockaddr_in address = loopback_address(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // In both cases the connection attempt goes on in the background, so its outcome is waited
        // for rather than connect called again.
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(errno);
        if (auto ready = wait_ready(fd.get(), POLLOUT, timeout); !ready) return std::unexpected(ready.error());
        // The socket turns writable when the attempt fails too; SO_ERROR tells which it was,
        // ECONNREFUSED for example.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::unexpected(errno);
        if (error != 0) return std::unexpected(error);
    }
    return LoopbackConnection(std::move(fd));
}

// A send may take part of the bytes: of 10 with 4 taken, the remaining 6 are sent next. The
// timeout holds for each wait, not for the whole write, and after an error some bytes may already
// have gone out.
std::expected<void, int> LoopbackConnection::write_all(std::string_view bytes, milliseconds timeout) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE for the process.
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno);
        if (auto ready = wait_ready(fd_.get(), POLLOUT, timeout); !ready) return std::unexpected(ready.error());
    }
    return {};
}

// Returns as soon as anything has arrived, so a caller must loop for a whole message. With a
// non-empty buffer, 0 means the peer has closed its side.
std::expected<std::size_t, int> LoopbackConnection::read_some(std::span<char> buffer, milliseconds timeout) {
    for (;;) {
        const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno);
        if (auto ready = wait_ready(fd_.get(), POLLIN, timeout); !ready) return std::unexpected(ready.error());
    }
}

// Binds without listening and closes the socket on return, so the answer holds for that moment
// only.
std::expected<std::uint16_t, int> try_bind_loopback(std::uint16_t port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno);
    // As the backend's own listener does, so a port whose old connections
    // linger in TIME_WAIT still counts as free.
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(errno);
    const sockaddr_in address = loopback_address(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(errno);
    // Read back from the socket because for port 0 the system chose the number.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return std::unexpected(errno);
    return ntohs(bound.sin_port);
}

}  // namespace qm::backend
