#pragma once
// Work that has no caller to answer (setup, the menu, background threads)
// reports a failure as one line on standard error: a context text, the error
// text and a line feed.

#include <string_view>

namespace qm::work {

void write_error_line(std::string_view context, std::string_view text);

}  // namespace qm::work
