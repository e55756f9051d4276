#include "shell/erase.h"

#include <optional>
#include <vector>

#include "bring_up/local_home.h"
#include "live/live_session.h"
#include "places/home_erase.h"
#include "places/places_texts.h"
#include "places/server_list.h"
#include "places/state_files.h"
#include "places/state_lock.h"
#include "platform/clock.h"
#include "shell/local_server_status.h"
#include "shell/shell_state.h"
#include "shell/shell_texts.h"
#include "shell/shell_windows.h"
#include "work/error_line.h"

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

// Whether a test lets the erase go on past `step`.
bool go_on(const framework::App& app, EraseStep step) {
    const auto& hook = app.state<ShellState>().erase_step;
    return !hook || hook(step);
}

// How an erase ended without its answer: cut (only tests cut one), stopped
// before the home was erased (what it moved went back), stopped part-way and
// still recorded, or done but without the welcome window.
struct EraseFailure {
    enum class Kind { cut, not_erased, unfinished, window };
    Kind kind;
    std::string text;
};

std::unexpected<EraseFailure> cut_short() { return std::unexpected(EraseFailure{EraseFailure::Kind::cut, "cut short"}); }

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

std::expected<bring_up::StoppedHome, bring_up::WorkRefusal> claim_for_erase(const framework::App& app,
                                                                            const places::AppDirs& dirs) {
    // A start in flight ends here too, so that no backend runs from the folder
    // set aside; the home stays stopped, whatever asks for a start meanwhile.
    // What the erase moves goes into a folder it makes in the data folder.
    auto stopped = bring_up::claim_home_for_work(app, bring_up::HomeWork::erase, std::nullopt, dirs.data);
    if (!stopped) return std::unexpected(std::move(stopped).error());
    stopped->keep_stopped();
    return std::move(*stopped);
}

// How an erase that fails part-way ends.
enum class OnFailure {
    put_back,    // an erase asked for now: what it moved goes back, as if it never began
    keep_going,  // an erase recorded before (by the last run, or one that could not put
                 // back): it stays recorded for the next try, and nothing moves back
};

// The erase from its first move on, into `folder`, recorded already:
// `url` is the home's own address as the state had it before the erase.
std::expected<std::string, EraseFailure> erase_into(const framework::App& app, const places::AppDirs& dirs,
                                                   const fs::path& folder, const std::optional<std::string>& url,
                                                   OnFailure on_failure) {
    const places::HomeLayout layout{dirs.data};
    if (!go_on(app, EraseStep::recorded)) return cut_short();
    std::vector<std::string_view> moved;
    auto fail = [&](std::string text) -> std::unexpected<EraseFailure> {
        // Only an erase wholly undone and no longer recorded is "not erased":
        // a record left behind has the next erase or launch finish it.
        if (on_failure == OnFailure::put_back && places::put_back_from_erased(layout, folder, moved) &&
            places::forget_erase_record(layout))
            return std::unexpected(EraseFailure{EraseFailure::Kind::not_erased, std::move(text)});
        return std::unexpected(EraseFailure{EraseFailure::Kind::unfinished, std::move(text)});
    };
    for (const std::string_view name : places::HomeLayout::erased_names) {
        auto done = places::move_into_erased(layout, folder, name);
        if (!done) return fail(std::move(done).error());
        if (*done) moved.push_back(name);
        if (name == "home" && !go_on(app, EraseStep::home_moved)) return cut_short();
    }
    if (!go_on(app, EraseStep::moved)) return cut_short();

    {
        const auto files = places::lock_state_files(dirs.state);
        if (!files) return fail(files.error());
        records::ServerList list = places::load_server_list(dirs.state);
        if (url) places::forget_server_in_list(list, *url);
        if (auto stored = places::store_server_list(dirs.state, list); !stored) return fail(stored.error());
        if (!go_on(app, EraseStep::list_saved)) return cut_short();
        if (auto written = places::save_local_state(dirs.state, erased_state(folder)); !written)
            return fail(written.error());
    }
    if (!go_on(app, EraseStep::saved)) return cut_short();

    live::forget_live_home(app);
    bring_up::set_home_phase(app, bring_up::HomePhase::off);
    set_welcome_mode(app.state<ShellState>(), "owner");
    // Windows are made on the main thread; the erase waits for it there, so
    // its answer still says whether the welcome window came back.
    auto welcome = app.invoke_on_main_thread([&app] { return bring_welcome_back(app); });
    // Data and state are where the erase puts them, whatever the window did.
    places::forget_erase_record(layout);
    if (!welcome) return std::unexpected(EraseFailure{EraseFailure::Kind::window, welcome.error()});
    if (!*welcome) return std::unexpected(EraseFailure{EraseFailure::Kind::window, welcome->error()});
    return folder.string();
}

}  // namespace

std::expected<std::string, std::string> erase_local_server(const framework::App& app) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    auto stopped = claim_for_erase(app, *dirs);
    if (!stopped) {
        if (stopped.error().kind == bring_up::WorkRefusal::Kind::held_elsewhere)
            return std::unexpected(std::string(erase_held));
        return std::unexpected(std::move(stopped.error().text));
    }
    const records::LocalState saved = places::load_local_state(dirs->state, dirs->data);
    const places::HomeLayout layout{dirs->data};

    // A failure from here on has stopped the home, which stays stopped until
    // the user starts it (the saved wish stays as it was): it reads
    // "stopped", and the page hears the word it says that with.
    const auto failed = [&](std::string text) -> std::unexpected<std::string> {
        work::write_error_line(erase_failed_line, text);
        bring_up::set_home_phase(app, bring_up::HomePhase::stopped);
        return std::unexpected(std::string(erase_move_failed));
    };
    const auto unfinished = [&](std::string text) -> std::unexpected<std::string> {
        work::write_error_line(erase_stuck_line, text);
        bring_up::set_home_phase(app, bring_up::HomePhase::stopped);
        return std::unexpected(std::string(erase_unfinished));
    };
    const auto answer = [&](std::expected<std::string, EraseFailure> erased) -> std::expected<std::string, std::string> {
        if (erased) return std::move(*erased);
        if (erased.error().kind == EraseFailure::Kind::not_erased) return failed(std::move(erased.error().text));
        if (erased.error().kind == EraseFailure::Kind::unfinished) return unfinished(std::move(erased.error().text));
        return std::unexpected(std::move(erased.error().text));
    };
    // An erase still recorded (one that could not put back what it moved)
    // is finished into its own folder, as the next launch would: a new
    // folder would take what is left, and the one holding the home would go
    // unnamed. One that cannot be finished moves nothing and stays recorded.
    if (const auto recorded = places::unfinished_erase(layout)) {
        if (const auto blocked = places::blocked_erase(layout))
            return unfinished(places::erase_blocked_text(layout.home().string(), (*blocked / "home").string()));
        return answer(erase_into(app, *dirs, *recorded, saved.url, OnFailure::keep_going));
    }
    auto folder = places::make_erased_folder(dirs->data, app.clock().unix_seconds());
    if (!folder) return failed(folder.error());
    if (!go_on(app, EraseStep::folder_made)) return std::unexpected(std::move(cut_short().error().text));
    // From here on the erase is asked for for good: a run killed before its
    // end leaves it for the next launch to finish.
    if (auto recorded = places::record_erase(layout, *folder); !recorded) return failed(recorded.error());
    return answer(erase_into(app, *dirs, *folder, saved.url, OnFailure::put_back));
}

namespace {

// The finishing itself, on the calling thread (never the main thread):
// what is left moves into the recorded folder, both state files are saved as
// the erase leaves them, the record goes, and the welcome window comes back
// in owner mode. Nothing to do without a record.
std::expected<void, std::string> finish_unfinished_erase(const framework::App& app) {
    const auto dirs = places::app_dirs(app.path());
    if (!dirs) return std::unexpected(dirs.error());
    auto stopped = claim_for_erase(app, *dirs);
    if (!stopped) return std::unexpected(std::move(stopped.error().text));
    // Read again with the home claimed: another run may have finished it meanwhile.
    const auto folder = places::unfinished_erase(places::HomeLayout{dirs->data});
    if (!folder) return {};
    const records::LocalState saved = places::load_local_state(dirs->state, dirs->data);
    if (auto done = erase_into(app, *dirs, *folder, saved.url, OnFailure::keep_going); !done)
        return std::unexpected(std::move(done.error().text));
    return {};
}

}  // namespace

bool finish_unfinished_erase_later(const framework::App& app) {
    const auto layout = bring_up::home_layout(app);
    if (!layout || !places::unfinished_erase(*layout)) return false;
    // One that cannot be finished moves nothing: the home stays failing and
    // says why, naming both homes, and the launch goes on as the saved state
    // says (a start meets the same refusal).
    if (const auto blocked = places::blocked_erase(*layout)) {
        const std::string text = places::erase_blocked_text(layout->home().string(), (*blocked / "home").string());
        work::write_error_line(erase_unfinished_line, text);
        bring_up::report_home_failing(
            app,
            bring_up::HomeFailureNote{.why = places::HomeFailure::erase_unfinished,
                                      .at = {layout->home(), *blocked / "home"}},
            text);
        return false;
    }
    // Taken in turn before any window can ask for work on the home, so the
    // erase claims it first.
    (void)app.runtime().spawn_blocking_in_turn([app] {
        if (auto done = finish_unfinished_erase(app); !done) work::write_error_line(erase_unfinished_line, done.error());
    });
    return true;
}


}  // namespace qm::shell
