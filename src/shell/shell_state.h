#pragma once
// The shell's shared state: the welcome window's mode, two take-once slots
// and the flags of the setup, reach and home move runs. (The local home's
// phase belongs to its owner, bring_up::LocalHome.)
//
// Each text field has its own lock and each flag is atomic; no code holds two
// of these locks at once or holds one while calling into another room. A lock
// whose holder failed abnormally stays poisoned: reads then give the fallback
// ("off", none) and writes are skipped.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "framework/app.h"
#include "platform/poison_lock.h"

namespace qm::shell {

// The steps of an erase, in the order it reaches them: its folder made, the
// erase recorded, the home moved, everything moved, the server list
// saved, the local state saved.
enum class EraseStep { folder_made, recorded, home_moved, moved, list_saved, saved };

// A pairing link waiting for the computers page.
struct PairLink {
    std::string server;
    std::string code;
    friend bool operator==(const PairLink&, const PairLink&) = default;
};

struct ShellState {
    platform::PoisonLock<std::optional<std::string>> welcome_mode;  // "add" or "owner"
    platform::PoisonLock<std::optional<std::string>> pending_link;
    platform::PoisonLock<std::optional<PairLink>> pending_pair_link;
    std::atomic<bool> setup_running{false};
    std::atomic<bool> cancel_setup{false};
    // The setup's start is on its way: a cancel calls it off.
    std::atomic<bool> setup_starting{false};
    std::atomic<bool> reach_running{false};
    std::atomic<bool> stop_reach{false};
    // A home move (export or import) is under way; a second one waits its turn.
    std::atomic<bool> move_running{false};
    // The last backup's copy to the copy folder failed; cleared by the next
    // copy made, or when the copy folder is changed. Never saved.
    std::atomic<bool> copy_failed{false};
    // Set only by tests and the headless driver, before any erase: asked at
    // each step; false cuts the erase there, leaving everything as a kill of
    // the program at that step would.
    std::function<bool(EraseStep)> erase_step;
};

// Take-once slots: the value, leaving none behind; none (and the slot left as
// it was) when the lock is poisoned.
std::optional<std::string> take_welcome_mode(ShellState& shell);
std::optional<std::string> take_pending_link(ShellState& shell);
std::optional<PairLink> take_pending_pair_link(ShellState& shell);

// Sets the welcome window's mode ("add", "owner"); skipped when the lock is poisoned.
void set_welcome_mode(ShellState& shell, std::string mode);

// Answers whether stop_reach is set; the reach task hands it to the serve loop.
std::function<bool()> stop_reach_probe(ShellState& shell);

}  // namespace qm::shell
