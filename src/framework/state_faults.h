#pragma once
// The framework's own broken invariants around managed states: each ends the
// process through work::fatal, naming the type.

#include <string>
#include <typeinfo>

#include "work/fatal.h"

namespace qm::framework::detail {

// The type's name, demangled ("qm::backend::Backend").
std::string type_name(const std::type_info& type);
[[noreturn]] void fatal_state_missing(const std::type_info& type);

}  // namespace qm::framework::detail
