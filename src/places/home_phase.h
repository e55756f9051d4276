#pragma once
// The local home's phase. The words are what the status and its event carry.

#include <optional>
#include <string_view>

namespace qm::places {

enum class HomePhase { off, starting, running, stopped, failing };

constexpr std::string_view phase_word(HomePhase phase) {
    switch (phase) {
        case HomePhase::starting: return "starting";
        case HomePhase::running: return "running";
        case HomePhase::stopped: return "stopped";
        case HomePhase::failing: return "failing";
        case HomePhase::off: break;
    }
    return "off";
}

}  // namespace qm::places
