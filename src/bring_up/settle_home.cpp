#include "bring_up/settle_home.h"

#include <filesystem>

#include "bring_up/backend_events.h"
#include "bring_up/home_owner_private.h"
#include "places/state_files.h"
#include "work/error_line.h"
#include "work/runtime.h"

namespace qm::bring_up {

std::expected<void, std::string> settle_home_folder(const framework::App& app, const places::HomeLayout& layout,
                                                    const backend::EarlierRunCancel& cancelled,
                                                    const backend::EarlierRunWaiting& waiting) {
    std::optional<std::filesystem::path> copy_to;
    if (const auto state_dir = app.path().app_config_dir())
        copy_to = places::load_local_state(*state_dir, layout.data).copy_to;
    auto settled = backend::settle_data_folder(layout, copy_to, cancelled, {}, waiting);
    if (!settled) return std::unexpected(std::move(settled).error());
    local_home(app).mark_folder_settled();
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

std::expected<void, std::string> settle_as_owner(const framework::App& app, const places::HomeLayout& layout,
                                                 const StartTicket* start, const std::function<bool()>& called_off) {
    LocalHome& home = local_home(app);
    // The wait as the work `settle`, once it is: from then on only the exit
    // cuts it short, since what the killed run left must end before anything
    // of ours works on the home.
    std::optional<LocalHome::Settle> as_work;
    bool asked = false;
    const auto waiting = [&] {
        if (std::exchange(asked, true)) return;
        if (auto begun = home.begin_settle(start)) as_work.emplace(std::move(*begun));
        else return;
        // A settle on the blocking lane leaves it: the verbs behind it meet the work.
        work::leave_lane();
        backend_events(app).report_work(app);
    };
    const auto cancelled = [&] { return app.exiting() || (!as_work && called_off && called_off()); };
    auto settled = settle_home_folder(app, layout, cancelled, waiting);
    if (as_work) {
        auto next = as_work->end(app.exiting());
        // Told before the start that may follow, so that its phases come after.
        backend_events(app).report_work(app);
        if (next) spawn_admitted_start(app, true, std::move(*next));
    }
    return settled;
}

}  // namespace qm::bring_up
