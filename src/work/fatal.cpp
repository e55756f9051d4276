/*
 * Ends the process without running destructors or exit handlers, so it flushes stdout first.
 */
#include "work/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace qm::work {

[[noreturn]] void fatal(std::string_view message) {
    std::fflush(stdout);
    std::cerr << message << '\n';
    std::cerr.flush();
    std::_Exit(101);
}

}  // namespace qm::work
