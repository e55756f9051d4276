#pragma once
// Starting the local backend from below the start-up room.
//
// The bring-up (connect_local_backend) lives in main, above shell, because it
// opens the live session and starts the connectors. The shell's commands and
// tasks, and the rooms above shell, start it through this hook, which main
// installs once while it assembles the application.

#include <expected>
#include <string>

#include "framework/app.h"

namespace qm::shell {

struct BackendLauncher {
    // Starts a detached thread that brings the backend up; returns at once.
    void (*spawn_thread)(const framework::App& app, bool open_live) = nullptr;
    // Brings the backend up on the calling thread (never the main thread).
    std::expected<void, std::string> (*connect)(const framework::App& app, bool open_live) = nullptr;
};

// Installed by main before the event loop starts; later calls replace it.
void set_backend_launcher(BackendLauncher launcher);

// Calling either before main installed the launcher is a programming fault
// (the process ends with exit code 101, naming the missing hook).
void spawn_backend_thread(const framework::App& app, bool open_live);
std::expected<void, std::string> connect_local_backend(const framework::App& app, bool open_live);

}  // namespace qm::shell
