#pragma once
// Readable failure output for the headless driver's replies.

#include <ostream>

#include "framework/headless/driver.h"

namespace qm::framework::headless {
inline void PrintTo(const Reply& reply, std::ostream* os) {
    *os << (reply.ok ? "ok " : "failed ") << reply.json;
}
}  // namespace qm::framework::headless
