#include "shell/erase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "bring_up/local_home.h"
#include "live/live_session.h"
#include "places/server_list.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "shell/local_server_status.h"
#include "shell/shell_state.h"
#include "shell/shell_windows.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

// A plain rename would silently replace a file of the same name in the
// erased folder; this one refuses instead.
std::expected<void, std::string> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return std::unexpected(platform::last_os_error_text());
}

// Whether a test lets the erase go on past `step`.
bool go_on(const framework::App& app, EraseStep step) {
    const auto& hook = app.state<ShellState>().erase_step;
    return !hook || hook(step);
}

// What a cut erase answers; only tests cut one.
std::unexpected<std::string> cut_short() { return std::unexpected(std::string("cut short")); }

records::LocalState erased_state(const fs::path& folder) {
    records::LocalState state;  // not installed, not running, no hold, nightly on, nothing else
    state.erased = folder.string();
    return state;
}

std::expected<void, std::string> bring_welcome_back(const framework::App& app) {
    auto welcome = app.get_window(welcome_label);
    if (!welcome) return open_shell_window(app, welcome_label);
    auto page = welcome->url();
    if (auto reloaded = welcome->navigate(page ? *page : std::string(shell_page)); !reloaded) return reloaded;
    (void)welcome->unminimize();
    if (auto shown = welcome->show(); !shown) return shown;
    return welcome->set_focus();
}

}  // namespace

std::expected<fs::path, std::string> make_erased_folder(const fs::path& data_dir, std::uint64_t seconds) {
    if (auto made = platform::create_private_dir(data_dir); !made) return std::unexpected(made.error());
    const std::string base = "erased-" + std::to_string(seconds);
    for (unsigned n = 1;; ++n) {
        const fs::path folder = data_dir / (n == 1 ? base : base + "-" + std::to_string(n));
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) return std::unexpected(platform::last_os_error_text());
    }
}

std::expected<std::string, std::string> erase_local_server(const framework::App& app) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    // A start in flight ends here too, so that no backend runs from the folder
    // set aside; the home stays stopped, whatever asks for a start meanwhile.
    auto stopped = bring_up::claim_home_for_work(app, bring_up::HomeWork::erase, std::nullopt);
    if (!stopped) {
        if (stopped.error().kind == bring_up::WorkRefusal::Kind::held_elsewhere)
            return std::unexpected(std::string(erase_held));
        return std::unexpected(std::move(stopped.error().text));
    }
    stopped->keep_stopped();
    const records::LocalState saved = places::load_local_state(dirs->state, dirs->data);

    auto folder = make_erased_folder(dirs->data, app.clock().unix_seconds());
    if (!folder) return std::unexpected(folder.error());
    if (!go_on(app, EraseStep::folder_made) || !go_on(app, EraseStep::recorded)) return cut_short();
    for (const std::string_view name : places::HomeLayout::erased_names) {
        std::error_code ec;
        if (!fs::exists(dirs->data / name, ec)) continue;
        if (auto moved = rename_no_replace(dirs->data / name, *folder / name); !moved)
            return std::unexpected(moved.error());
        if (name == "home" && !go_on(app, EraseStep::home_moved)) return cut_short();
    }
    if (!go_on(app, EraseStep::moved)) return cut_short();

    {
        const places::StateFilesLock files = places::lock_state_files();
        records::ServerList list = places::load_server_list(dirs->state);
        if (saved.url) places::forget_server_in_list(list, *saved.url);
        if (auto stored = places::store_server_list(dirs->state, list); !stored) return std::unexpected(stored.error());
        if (!go_on(app, EraseStep::list_saved)) return cut_short();
        if (auto written = places::save_local_state(dirs->state, erased_state(*folder)); !written)
            return std::unexpected(written.error());
    }
    if (!go_on(app, EraseStep::saved)) return cut_short();

    live::forget_live_home(app);
    bring_up::set_home_phase(app, bring_up::HomePhase::off);
    set_welcome_mode(app.state<ShellState>(), "owner");
    // Windows are made on the main thread; the erase waits for it there, so
    // its answer still says whether the welcome window came back.
    auto welcome = app.invoke_on_main_thread([&app] { return bring_welcome_back(app); });
    if (!welcome) return std::unexpected(welcome.error());
    if (!*welcome) return std::unexpected(welcome->error());
    return folder->string();
}

}  // namespace qm::shell
