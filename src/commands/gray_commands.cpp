#include "commands/gray_commands.h"

#include "gray_update/enrollment.h"
#include "gray_update/gray_check.h"
#include "gray_update/gray_state.h"
#include "gray_update/machine/credential_files.h"
#include "gray_update/machine_code_command.h"
#include "gray_update/version_windows.h"

namespace qm::commands {

Outcome gray_update_status_body(const CommandCall& call) { return reply_of(gray_update::gray_status(call.app)); }

void gray_update_check_command(CommandTask task) {
    task.answer_from_blocking([task] { return reply_of(gray_update::check_gray_update(task.app())); });
}

void gray_update_enroll_command(CommandTask task) {
    // Even a body that never finishes answers with one of the words.
    task.answer_from_blocking(
        [task] { return reply_of(gray_update::enroll_for_page(task.app(), task.arg<records::EnrollInput>(0))); },
        gray_update::enroll_error_word(records::EnrollError::unavailable));
}

void gray_update_leave_command(CommandTask task) {
    task.answer_from_blocking([task] { return reply_of(gray_update::leave_gray_channel(task.app())); });
}

void gray_update_machine_code_command(CommandTask task) {
    task.answer_from_blocking([task] { return reply_of(gray_update::machine_code_for_page(task.app())); },
                              std::string(gray_update::credential_error_text));
}

void gray_update_open_enrollment_command(CommandTask task) {
    task.answer_from_blocking([task] { return reply_of(gray_update::open_enrollment_window(task.app())); },
                              std::string(gray_update::enrollment_window_failed_text));
}

void gray_update_open_versions_command(CommandTask task) {
    task.answer_from_blocking([task] { return reply_of(gray_update::open_versions_for_page(task.app())); },
                              std::string(gray_update::versions_window_failed_text));
}

}  // namespace qm::commands
