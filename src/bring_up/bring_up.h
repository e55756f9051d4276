#pragma once
// Bringing the local backend up: choose the installed runtime or the
// developer backend, stop the previous child, start the new one, record the
// home as running, keep the child in Backend, optionally open the live
// session, then let the computer connectors start. ConnectionGate is held for
// the whole of it, so bring-ups never overlap.
//
// build_app installs spawn_backend_thread and connect_local_backend as the
// shell's backend launcher (shell/backend_launcher.h), through which rooms
// below this one start the backend.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <system_error>

#include "backend/launch.h"
#include "framework/app.h"
#include "platform/clock.h"

namespace qm::main {

// Starts a detached thread running start_backend_thread and returns at once.
// A thread that cannot be made is fatal ("failed to spawn thread").
void spawn_backend_thread(const framework::App& app, bool open_live);

// How many threads started by spawn_backend_thread have not ended yet.
std::size_t backend_threads_running();

// Thread body: connect_local_backend, and on failure a line on standard error
// ("连接后端失败: " and the text) and the title of the window "main", when it
// exists, set to the product name, " · 没有连上后端：" and the text.
void start_backend_thread(const framework::App& app, bool open_live);

// The bring-up itself; blocking, never on the main thread. Success without
// doing anything when neither the runtime nor backend.json is there.
std::expected<void, std::string> connect_local_backend(const framework::App& app, bool open_live);

// The display text of a file-system error.
std::string io_error_string(const std::error_code& error);

// How long the bring-up waits for the backend's health and how the
// authorization poller sleeps. The defaults are the program's (90 seconds,
// 1.5 seconds between polls on the real clock); tests and the headless driver
// shorten them. Process-wide; set it before the application starts.
struct BringUpTiming {
    backend::HealthWait health_wait{};
    // The clock the authorization-request pollers sleep on; null: the default clock.
    platform::Clock* poll_clock = nullptr;
};
void set_bring_up_timing(BringUpTiming timing);
BringUpTiming bring_up_timing();

}  // namespace qm::main
