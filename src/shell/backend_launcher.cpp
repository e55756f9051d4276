/*
 * Holds two process-wide function pointers, null until set_backend_launcher fills them, and
 * forwards each call with its arguments unchanged to the matching one.
 */
#include "shell/backend_launcher.h"

#include <atomic>

namespace qm::shell {
namespace {

std::atomic<void (*)(const framework::App&, bool)> spawn_hook{nullptr};
std::atomic<std::expected<void, std::string> (*)(const framework::App&, bool)> connect_hook{nullptr};

}  // namespace

void set_backend_launcher(BackendLauncher launcher) {
    // The two stores are separate, so a call made during a replacement may still reach an old
    // hook.
    spawn_hook.store(launcher.spawn_thread);
    connect_hook.store(launcher.connect);
}

void spawn_backend_thread(const framework::App& app, bool open_live) {
    auto hook = spawn_hook.load();
    if (!hook) framework::fatal("the backend launcher was used before start-up installed it");
    hook(app, open_live);
}

std::expected<void, std::string> connect_local_backend(const framework::App& app, bool open_live) {
    auto hook = connect_hook.load();
    if (!hook) framework::fatal("the backend launcher was used before start-up installed it");
    return hook(app, open_live);
}

}  // namespace qm::shell
