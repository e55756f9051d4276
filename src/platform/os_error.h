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

// A failed system call, kept as its errno value for callers that tell the
// failures apart; text() is the display text.
struct OsError {
    int code = 0;

    static OsError last();  // errno, read at the call
    std::string text() const { return os_error_text(code); }
    friend bool operator==(const OsError&, const OsError&) = default;
};

}  // namespace qm::platform
