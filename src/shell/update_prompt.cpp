/*
 * Shows one information dialog, as a question or as a plain message, and reduces the answer to a
 * bool. The parent and the title are settled first and are the same for both forms.
 */
#include "shell/update_prompt.h"

#include <optional>
#include <string_view>

#include "framework/dialog.h"
#include "shell/shell_texts.h"

namespace qm::shell {

bool versions_dialog_task(const framework::App& app, std::string message, bool confirm) {
    const framework::Dialogs& dialogs = app.dialogs();
    // Stays empty when none of the windows below exists; the dialog is then requested without a
    // parent.
    std::optional<std::string> parent;
    // The order is the preference: with both "live" and "main" open, the loop stops at "live".
    for (std::string_view label : {"versions", "live", "welcome", "main"}) {
        if (app.get_window(label)) {
            parent = std::string(label);
            break;
        }
    }
    std::string title = update_title(app.config().product_name);
    if (confirm) {
        return dialogs.show(framework::ConfirmDialog{.title = std::move(title),
                                                     .message = std::move(message),
                                                     .ok_label = std::string(update_confirm_button),
                                                     .cancel_label = std::string(update_later_button),
                                                     .kind = framework::DialogKind::info,
                                                     .parent = std::move(parent)})
            .confirmed;
    }
    return dialogs
        .show(framework::MessageDialog{.title = std::move(title),
                                       .message = std::move(message),
                                       .kind = framework::DialogKind::info,
                                       .parent = std::move(parent)})
        .confirmed;
}

}  // namespace qm::shell
