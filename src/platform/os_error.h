#pragma once
// Display texts for operating-system errors.

#include <string>
#include <system_error>

namespace qm::platform {

// "No such file or directory (os error 2)": the system's message for an errno
// value, with the number kept so that a report can be traced back.
std::string os_error_text(int error_number);

// os_error_text(errno), read at the call.
std::string last_os_error_text();

// The display text of a file-system error: os_error_text for the system's
// errors, the category's own message for any other.
std::string io_error_string(const std::error_code& error);

}  // namespace qm::platform
