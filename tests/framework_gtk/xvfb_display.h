#pragma once
// A private X display for one test process: Xvfb picks a free display number
// itself (-displayfd), so parallel runs never collide.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "platform/process.h"

namespace qm::framework::testing {

class XvfbDisplay {
public:
    // Starts Xvfb and points DISPLAY at it; waits at most `timeout` for it.
    static std::expected<XvfbDisplay, std::string> start(std::chrono::milliseconds timeout);
    XvfbDisplay(XvfbDisplay&& other) noexcept : child_(std::move(other.child_)), display_(std::move(other.display_)) {
        other.child_.reset();
    }
    ~XvfbDisplay();

    const std::string& display() const { return display_; }

private:
    XvfbDisplay(qm::platform::Child child, std::string display) : child_(std::move(child)), display_(std::move(display)) {}
    std::optional<qm::platform::Child> child_;
    std::string display_;
};

}  // namespace qm::framework::testing
