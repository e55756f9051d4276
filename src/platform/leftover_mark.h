#pragma once
// The variable by which the test programs find the processes a test leaves
// behind: set before each test, looked for in every live process's
// environment after it. Never set outside the test programs.

namespace qm::platform {

inline constexpr char leftover_mark_variable[] = "QM_LEFTOVER_MARK";

}  // namespace qm::platform
