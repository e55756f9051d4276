#pragma once
// Ends the process for a broken invariant: a programming fault, never a
// user's error (a state type managed twice or looked up without being
// managed, dialogs used without the facility, a setup hook that fails).

#include <string>
#include <string_view>
#include <typeinfo>

namespace qm::framework {

// Writes the message and a line feed to standard error and ends the process
// with exit code 101.
[[noreturn]] void fatal(std::string_view message);

namespace detail {
// The type's name, demangled ("qm::backend::Backend").
std::string type_name(const std::type_info& type);
[[noreturn]] void fatal_state_missing(const std::type_info& type);
}  // namespace detail

}  // namespace qm::framework
