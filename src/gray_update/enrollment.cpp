/*
 * Enrolls the device in the gray channel and takes it out again, keeping the service's token and
 * the local credential file in step. Both directions first check that the channel is supported and
 * take the shared busy flag, then look at the stored credential before sending anything. Enrolling
 * obtains the token and then writes the file; leaving has the service drop the token and then
 * deletes the file. Either way a successful answer is a freshly read gray_status.
 */
#include "gray_update/enrollment.h"

#include <algorithm>

#include "gray_update/gray_state.h"
#include "gray_update/gray_texts.h"
#include "gray_update/machine/credential_files.h"
#include "gray_update/machine/rollout_files.h"
#include "gray_update/rollout_client.h"
#include "platform/text.h"
#include "stable_update/update_gate.h"

namespace qm::gray_update {

namespace {
using records::EnrollError;
}  // namespace

// The enum's value is the index into the word table, so the two must keep the same order.
std::string enroll_error_word(records::EnrollError error) {
    return std::string(records::EnumWords<EnrollError>::words[static_cast<std::size_t>(error)]);
}

// Compares plain character ranges, so the locale plays no part and a byte of a non-ASCII letter is
// refused.
bool is_enrollment_code(std::string_view code) {
    return code.size() == enrollment_code_length && std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

bool is_device_name(std::string_view name) {
    // Checked before counting, since characters are counted rather than bytes: 64 two-byte letters
    // fill 128 bytes and still fit the limit.
    if (!platform::is_valid_utf8(name)) return false;
    const std::size_t characters = platform::count_characters(name);
    return characters > 0 && characters <= device_name_max_chars && !platform::has_control_character(name);
}

std::expected<records::GrayStatus, records::EnrollError> enroll_device(const framework::App& app,
                                                                        const records::EnrollInput& input) {
    if (!is_gray_supported(app)) return std::unexpected(EnrollError::unavailable);
    // Held in a local until the function returns, so every early return below gives the flag back
    // as well.
    auto busy = stable_update::try_take_busy(app.state<stable_update::UpdateGate>());
    if (!busy) return std::unexpected(EnrollError::busy);

    auto path = rollout_file_path(app, enrollment_file_name);
    if (!path) return std::unexpected(EnrollError::local_credential);
    auto enrolled = credential_file_exists(*path);
    if (!enrolled) return std::unexpected(EnrollError::local_credential);
    // An existing file ends the attempt before the one-time code is sent, so a stored token is
    // never overwritten here. Failing to find out is a separate error, above.
    if (*enrolled) return std::unexpected(EnrollError::already_enrolled);

    const std::string_view code = platform::trim_white_space(input.code);
    const std::string_view name = platform::trim_white_space(input.name);
    if (!is_enrollment_code(code) || !is_device_name(name)) return std::unexpected(EnrollError::invalid_input);

    auto client = build_rollout_client(app.https_test_transport());
    if (!client) return std::unexpected(EnrollError::network);
    auto token = rollout_enroll(*client, code, name, app_version(app));
    if (!token) return std::unexpected(token.error());

    // The token has already been issued here, so missing protection and a failed write both have
    // to go through the same withdrawal.
    auto protection = credential_protection();
    if (!protection || !write_credential_file(*path, *token, *protection)) {
        // The service would keep a device we cannot remember: ask it to drop the token.
        (void)rollout_leave(*client, *token);
        return std::unexpected(EnrollError::local_credential);
    }
    auto status = gray_status(app);
    if (!status) return std::unexpected(EnrollError::local_credential);
    return std::move(*status);
}

std::expected<records::GrayStatus, std::string> enroll_for_page(const framework::App& app,
                                                                const records::EnrollInput& input) {
    auto status = enroll_device(app, input);
    if (!status) return std::unexpected(enroll_error_word(status.error()));
    return std::move(*status);
}

std::expected<records::GrayStatus, std::string> leave_gray_channel(const framework::App& app) {
    if (!is_gray_supported(app)) return std::unexpected(std::string(unsupported_text));
    auto busy = stable_update::try_take_busy(app.state<stable_update::UpdateGate>());
    if (!busy) return std::unexpected(std::string(version_busy_text));

    auto path = rollout_file_path(app, enrollment_file_name);
    if (!path) return std::unexpected(path.error());
    auto access = read_enrollment_token(app);
    if (!access) return std::unexpected(access.error());
    // No stored token means there is nothing to leave: the call succeeds with the current status
    // and sends no request.
    if (!*access) return gray_status(app);

    // The service comes first because the request needs the stored token. If it fails, the file
    // stays and leaving can be tried again; deleting first would lose the token while the service
    // still counted the device.
    if (auto left = rollout_leave((*access)->client, (*access)->token); !left) return std::unexpected(left.error());
    if (auto removed = delete_credential_file(*path); !removed) return std::unexpected(removed.error());
    return gray_status(app);
}

}  // namespace qm::gray_update
