/*
 * Turns a type into readable text for the fatal message about a missing state.
 */
#include "framework/state_faults.h"

#include <cxxabi.h>

#include <cstdlib>

namespace qm::framework::detail {

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && demangled) ? demangled : type.name();
    // The demangled buffer is malloc'd and ours to free once copied; free accepts the null of a
    // failed demangling.
    std::free(demangled);
    return out;
}

void fatal_state_missing(const std::type_info& type) {
    const std::string name = type_name(type);
    work::fatal("state not managed for type " + name + "; register it with Builder::manage<" + name + ">() before use");
}

}  // namespace qm::framework::detail
