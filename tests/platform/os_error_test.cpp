// The display texts of operating-system and file-system errors.

#include <cerrno>
#include <filesystem>
#include <future>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/os_error.h"

namespace qm::platform {
namespace {

// Both the generic and the system category get the number appended, as in 13 for a denied
// permission. The future error has a category of its own, where a number would not be an errno
// value, so its message stands alone. ENOENT is 2, hence the same text twice.
TEST(IoErrorString, SystemErrorsReadAsTheSystemsTextAndOthersAsTheirOwn) {
    struct Case {
        std::error_code error;
        std::string text;
    };
    const Case cases[] = {
        {std::make_error_code(std::errc::permission_denied), "Permission denied (os error 13)"},
        {std::error_code(2, std::system_category()), "No such file or directory (os error 2)"},
        {std::make_error_code(std::future_errc::no_state), std::make_error_code(std::future_errc::no_state).message()},
    };
    for (const auto& c : cases) EXPECT_EQ(io_error_string(c.error), c.text) << c.error.message();
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qm::platform
