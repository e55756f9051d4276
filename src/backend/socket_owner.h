#pragma once
// Who holds the socket that a connection to 127.0.0.1:<port> would reach.
// Before the owner key goes to a port, we make sure it is our child that
// listens there and not some other program that took the port meanwhile.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace qm::backend {

// Whether every listening TCP socket that takes connections to
// 127.0.0.1:<port> is held by the process pid or one of its descendants (a
// runtime may hand its listener to a worker it forks). False when nothing
// listens there or the process table cannot be read. The listeners come from
// the kernel's socket diagnostics, or from the procfs tables under `proc`
// where those are not available (and whenever another `proc` is given).
bool loopback_listener_owned_by(std::uint16_t port, pid_t pid,
                                const std::filesystem::path& proc = "/proc");

}  // namespace qm::backend
