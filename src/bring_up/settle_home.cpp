#include "bring_up/settle_home.h"

#include <filesystem>

#include "bring_up/backend_events.h"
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

}  // namespace qm::bring_up
