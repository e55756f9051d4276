#pragma once
// The local server's start, stop and hold, restart, and the two stop flags.
//
// The wish that the home runs lives in local-server.json (run, held,
// heldUntil); these commands write it under the state-file lock and then
// start or stop the backend child. A timed hold ends by the hold timer of the
// process that made it: a timer of the application's runtime, due at
// heldUntil on the runtime's clock, that restarts the home only when that same
// hold is still the one saved. After the application has begun to exit, no
// timer starts a backend or writes the file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "shell/shell_texts.h"

namespace qm::shell {

inline constexpr std::uint64_t longest_hold_minutes = 1440;
inline constexpr std::uint64_t ms_per_minute = 60000;

// local_server_start: while a setup runs, goes with the setup's own start.
// Otherwise refused with "这台电脑上还没有设置服务" unless the home is
// installed; then saves run, no hold, and starts the bring-up (which shows
// the home in the live window). A save failure starts nothing, and so does
// another program that holds the data folder (folder_in_use_elsewhere).
std::expected<void, std::string> start_local_server(const framework::App& app);

// local_server_stop: refused with folder_in_use_elsewhere while another
// program holds the data folder. With `forget`, run and the hold are cleared; otherwise
// the home is held, until now + min(minutes, 1440) minutes when `minutes` is
// given, else without end. Then the backend stops, the phase becomes
// "stopped", and a timed hold starts its timer. A save failure stops nothing.
std::expected<void, std::string> stop_local_server(const framework::App& app, bool forget,
                                                   std::optional<std::uint64_t> minutes);

// How often a hold's end that met another program's lock on the state
// files tries again (on the runtime's clock).
inline constexpr std::chrono::seconds hold_end_retry{3};

// The hold timer's body, once held_until has come: when the saved hold is
// still exactly this one, clears it and starts the home. Reports nothing.
// `again` when another program kept the state files locked for all of the
// wait: the timer then tries again after hold_end_retry (never once the
// program exits). Every other failure ends it silently.
enum class HoldEnd { done, again };
HoldEnd hold_timer(const framework::App& app, std::uint64_t held_until);

// How many hold timers are due or running.
std::size_t hold_timers_running();

// local_server_restart: the bring-up again (stopping the old child first),
// showing the home in the live window afterwards, whatever the saved wish
// says: a hold stays saved, so the next launch still honours it. Never
// changes local-server.json; the phase is left to the bring-up. First, under
// the state lock, it checks that the state files could be saved (the start
// records the home in them): refused with the lock's or the disk's sentence
// (the configuration folder's), it stops nothing; nor does it where the data
// folder's disk refuses a trial write as read-only (the data folder's
// sentence), while a full one is let through. During a piece of work it
// happens at the work's end. Returns once the start is on its way.
std::expected<void, std::string> restart_local_server(const framework::App& app);

// local_server_cancel: asks a running setup to stop at its next cancel point;
// a setup whose start is on its way has that start called off at once.
void cancel_local_setup(const framework::App& app);

// local_server_reach_stop: asks a running reach task to stop waiting.
void stop_local_reach(const framework::App& app);

}  // namespace qm::shell
