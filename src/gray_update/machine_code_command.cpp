/*
 * Passes three gates in a fixed order before it computes the machine code: the gray channel is
 * supported, the busy flag is free, and no enrollment file exists.
 */
#include "gray_update/machine_code_command.h"

#include "gray_update/gray_state.h"
#include "gray_update/gray_texts.h"
#include "gray_update/machine/credential_files.h"
#include "gray_update/machine/rollout_files.h"
#include "stable_update/update_gate.h"

namespace qm::gray_update {

std::expected<std::string, std::string> machine_code_for_page(const framework::App& app) {
    if (!is_gray_supported(app)) return std::unexpected(std::string(unsupported_text));
    // Kept in a local until the return, so the enrollment test and the computation run under one
    // hold of the flag.
    auto busy = stable_update::try_take_busy(app.state<stable_update::UpdateGate>());
    if (!busy) return std::unexpected(std::string(version_busy_text));

    auto folder = app_rollout_folder(app);
    if (!folder) return std::unexpected(folder.error());
    auto enrolled = credential_file_exists(*folder / enrollment_file_name);
    if (!enrolled) return std::unexpected(enrolled.error());
    // The file's presence decides; its content is not read.
    if (*enrolled) return std::unexpected(std::string(enrolled_machine_code_text));
    return compute_machine_code(*folder);
}

}  // namespace qm::gray_update
