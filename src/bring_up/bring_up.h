#pragma once
// Bringing the local backend up: choose the installed runtime or the
// developer backend, stop the previous child, start the new one, record the
// home as running, keep the child in Backend, optionally open the live
// session, then tell the rooms above that the backend is up (the connectors
// start then). ConnectionGate is held for the whole of it, so bring-ups never
// overlap. The phase and the rest of the news go out through BackendEvents.
//
// Every start and restart of the local home comes through here: the setup
// hook, the menu, the shell's commands and the home move call it directly.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "bring_up/bring_up_texts.h"
#include "framework/app.h"

namespace qm::bring_up {

// Starts a detached thread that brings the home up and returns at once. On
// failure the thread writes a line on standard error ("连接后端失败: " and the
// text) and sets the title of the window "main", when it exists, to the
// product name, " · 没有连上后端：" and the text.
// A thread that cannot be made is fatal ("failed to spawn thread").
// `as_wished`: the start follows the saved wish, read again once it holds the
// data folder.
void spawn_backend_thread(const framework::App& app, bool open_live, bool as_wished = false);

// How many threads started by spawn_backend_thread have not ended yet.
std::size_t backend_threads_running();

// The bring-up itself; blocking, never on the main thread. Success without
// doing anything when neither the runtime nor backend.json is there. When the
// application starts to exit while the backend comes up, the new child is
// stopped before anything is recorded or kept, and the result is app_exiting.
// The health wait is BackendTiming's when that is registered.
// While a piece of work runs, refused with the work's busy text.
std::expected<void, std::string> connect_local_backend(const framework::App& app, bool open_live);

// The bring-up a piece of work makes itself (a setup's start), on the calling thread.
std::expected<void, std::string> start_home_for_work(const framework::App& app, bool open_live);

}  // namespace qm::bring_up
