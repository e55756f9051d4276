#include "work/error_line.h"

#include <cstdio>
#include <string>

namespace qm::work {

void write_error_line(std::string_view context, std::string_view text) {
    std::string line(context);
    line.append(text);
    line.push_back('\n');
    // One write, so that lines of several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qm::work
