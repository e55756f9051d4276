/*
 * Joins context, text and newline into one buffer, written with a single call and flushed at once.
 */
#include "main/error_line.h"

#include <cstdio>
#include <string>

namespace qm::main {

void write_error_line(std::string_view context, std::string_view text) {
    std::string line(context);
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qm::main
