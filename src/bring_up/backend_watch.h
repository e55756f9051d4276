#pragma once
// A backend that ends on its own while the home runs: the bring-up watches
// each child it stores, off the main thread, on a thread of the exit's drain.
// When the child ends while the start that made it is still the home's
// current one and the child is still the stored one, the backend's log gets
// a line saying how it ended, the phase becomes "failing" and is told, and
// the data folder is let go of. Nothing starts the home again by itself.
//
// An end of ours never reads so: every verb that stops the home moves its
// generation on before it kills the child, and a restart removes the child
// from the store (under the child lock, which the watch takes too) before
// the kill is seen.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "framework/app.h"

namespace qm::bring_up {

// Watches the stored child launched as `pid` by the start for `generation`;
// `log_file` is where it writes. Returns at once.
void watch_backend(const framework::App& app, std::uint32_t pid, std::uint64_t generation,
                   std::filesystem::path log_file);

// How many watches have not ended yet.
std::size_t backend_watches_running();

}  // namespace qm::bring_up
