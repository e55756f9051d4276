#pragma once
// libsodium must be set up once before its first use; every user calls this.

namespace qm::platform {

// Sets libsodium up on the first call; later calls return at once. Throws
// std::runtime_error when the library cannot start (a broken system).
void ensure_sodium();

}  // namespace qm::platform
