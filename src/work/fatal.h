#pragma once
// Ends the process for a broken invariant: a programming fault, never a
// user's error (a state type managed twice or looked up without being
// managed, dialogs used without the facility, a setup hook that fails, a
// thread that cannot be made).

#include <string_view>

namespace qm::work {

// Writes the message and a line feed to standard error and ends the process
// with exit code 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace qm::work
