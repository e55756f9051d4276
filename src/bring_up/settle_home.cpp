#include "bring_up/settle_home.h"

#include <filesystem>

#include "bring_up/backend_events.h"
#include "bring_up/connection_gate.h"
#include "bring_up/home_owner_private.h"
#include "bring_up/local_home.h"
#include "places/state_files.h"
#include "work/error_line.h"
#include "work/runtime.h"

namespace qm::bring_up {

std::expected<void, std::string> settle_home_folder(const framework::App& app, const places::HomeLayout& layout,
                                                    const backend::EarlierRunCancel& cancelled) {
    std::optional<std::filesystem::path> copy_to;
    if (const auto state_dir = app.path().app_config_dir())
        copy_to = places::load_local_state(*state_dir, layout.data).copy_to;
    auto settled = backend::settle_data_folder(layout, copy_to, cancelled);
    if (!settled) return std::unexpected(std::move(settled).error());
    if (settled->put_back) {
        // Said by the windows, in the user's language, whenever the user comes to one.
        if (auto* notices = app.try_state<HomeNotices>()) {
            auto notice = notices->put_back_at.lock();
            if (!notice.poisoned()) *notice = app.clock().unix_ms();
        }
        backend_events(app).report_work(app);
    }
    return {};
}

std::optional<std::uint64_t> put_back_notice(const framework::App& app, bool take) {
    auto* notices = app.try_state<HomeNotices>();
    if (!notices) return std::nullopt;
    auto notice = notices->put_back_at.lock();
    if (notice.poisoned()) return std::nullopt;
    return take ? std::exchange(*notice, std::nullopt) : *notice;
}

void settle_home_at_launch(const framework::App& app) {
    const auto layout = home_layout(app);
    // No folder: nothing was left in it, and nothing is made for the asking.
    if (!layout || !platform::is_folder_no_follow(layout->data)) return;
    (void)app.runtime().spawn_blocking_in_turn([app, layout = *layout] {
        // A start under way settles the folder itself.
        auto gate = app.state<ConnectionGate>().gate.try_lock();
        if (!gate || gate->poisoned()) return;
        LocalHome& home = local_home(app);
        // Only a folder taken free now: what holds it already has settled it.
        if (home.holds_folder()) return;
        auto moment = home.hold_folder_for_moment(layout.lock_file(), [] { return true; });
        if (!moment) return;
        if (auto settled = settle_home_folder(app, layout, [&app] { return app.exiting(); }); !settled)
            work::write_error_line(settle_failed_line, settled.error());
        // The moment ends here: the folder goes unless something else of ours holds it now.
    });
}

}  // namespace qm::bring_up
