/*
 * Hands out the take-once slots, sets the welcome mode and makes the stop probe.
 */
#include "shell/shell_state.h"

#include <utility>

namespace qm::shell {

namespace {

template <class T>
std::optional<T> take_slot(platform::PoisonLock<std::optional<T>>& slot) {
    auto held = slot.lock();
    if (held.poisoned()) return std::nullopt;
    // Reading and emptying happen under one lock, so two callers cannot both receive the same
    // value.
    return std::exchange(*held, std::nullopt);
}

}  // namespace

std::optional<std::string> take_welcome_mode(ShellState& shell) { return take_slot(shell.welcome_mode); }
std::optional<std::string> take_pending_link(ShellState& shell) { return take_slot(shell.pending_link); }
std::optional<PairLink> take_pending_pair_link(ShellState& shell) { return take_slot(shell.pending_pair_link); }

void set_welcome_mode(ShellState& shell, std::string mode) {
    auto held = shell.welcome_mode.lock();
    if (held.poisoned()) return;
    *held = std::move(mode);
}

std::function<bool()> stop_reach_probe(ShellState& shell) {
    // The probe refers to the flag inside `shell`, so it sees later changes but must not outlive
    // that state.
    return [&flag = shell.stop_reach] { return flag.load(); };
}

}  // namespace qm::shell
