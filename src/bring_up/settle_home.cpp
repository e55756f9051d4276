#include "bring_up/settle_home.h"

#include "backend/backend_texts.h"
#include "bring_up/bring_up_texts.h"
#include "places/state_files.h"
#include "work/detached_thread.h"

namespace qm::bring_up {

std::expected<void, std::string> settle_home_folder(const framework::App& app, const places::HomeLayout& layout,
                                                    const backend::EarlierRunCancel& cancelled) {
    std::optional<std::filesystem::path> copy_to;
    if (const auto state_dir = app.path().app_config_dir())
        copy_to = places::load_local_state(*state_dir, layout.data).copy_to;
    auto settled = backend::settle_data_folder(layout, copy_to, cancelled);
    if (!settled) return std::unexpected(std::move(settled).error());
    if (settled->put_back && app.has_dialogs()) {
        // The start goes on meanwhile: the user reads it whenever they come to it.
        std::string text = std::string(backend::restore_put_back_line) + settled->put_back->from.string();
        work::spawn_detached("home put back notice", [app, text = std::move(text)] {
            app.dialogs().message(framework::MessageDialog{.title = std::string(home_put_back_title),
                                                           .message = text,
                                                           .kind = framework::DialogKind::warning});
        });
    }
    return {};
}

}  // namespace qm::bring_up
