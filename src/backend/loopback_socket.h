#pragma once
// A blocking-style TCP connection to 127.0.0.1 whose every step waits at most
// a given time. Failures are errno values, so that each client can answer
// with its own texts; a step that runs out of time fails with ETIMEDOUT.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "platform/unique_fd.h"

namespace qm::backend {

class LoopbackConnection {
public:
    static std::expected<LoopbackConnection, int> connect(std::uint16_t port, std::chrono::milliseconds timeout);

    // Writes every byte; each wait for the socket to take more is bounded by timeout.
    std::expected<void, int> write_all(std::string_view bytes, std::chrono::milliseconds timeout);
    // One read of at most buffer.size() bytes after waiting at most timeout; 0 is end of input.
    std::expected<std::size_t, int> read_some(std::span<char> buffer, std::chrono::milliseconds timeout);

private:
    explicit LoopbackConnection(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

// Binds a TCP listener on 127.0.0.1 at port (0: the system chooses), reads the
// bound port back and closes the listener again.
std::expected<std::uint16_t, int> try_bind_loopback(std::uint16_t port);

}  // namespace qm::backend
