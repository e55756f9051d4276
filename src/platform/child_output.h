#pragma once
// Reading a child's standard output and error to their ends together, so that
// neither pipe can fill up and stall the child while we wait on the other.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace qm::platform {

// Takes both output pipes of the child (spawned with Stdio::pipe() for each)
// and reads them until both end. Each piece of standard output is handed to
// on_stdout; standard error is read and dropped. Fails with the system's text
// when polling or reading fails.
std::expected<void, std::string> drain_child_output(Child& child,
                                                    const std::function<void(std::string_view)>& on_stdout);

}  // namespace qm::platform
