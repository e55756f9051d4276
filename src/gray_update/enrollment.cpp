#include "gray_update/enrollment.h"

#include <algorithm>
#include <cstdint>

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

// The code points of valid UTF-8 text (the command layer reads only valid text).
std::vector<std::uint32_t> code_points(std::string_view text) {
    std::vector<std::uint32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            point = point << 6 | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
        points.push_back(point);
        i += length;
    }
    return points;
}

}  // namespace

std::string enroll_error_word(records::EnrollError error) {
    return std::string(records::EnumWords<EnrollError>::words[static_cast<std::size_t>(error)]);
}

bool is_enrollment_code(std::string_view code) {
    return code.size() == enrollment_code_length && std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

bool is_device_name(std::string_view name) {
    if (!platform::is_valid_utf8(name)) return false;
    const auto points = code_points(name);
    if (points.empty() || points.size() > device_name_max_chars) return false;
    return std::none_of(points.begin(), points.end(),
                        [](std::uint32_t p) { return p <= 0x1F || (p >= 0x7F && p <= 0x9F); });
}

std::expected<records::GrayStatus, records::EnrollError> enroll_device(const framework::App& app,
                                                                        const records::EnrollInput& input) {
    if (!is_gray_supported(app)) return std::unexpected(EnrollError::unavailable);
    auto busy = stable_update::try_take_busy(app.state<stable_update::UpdateGate>());
    if (!busy) return std::unexpected(EnrollError::busy);

    auto path = rollout_file_path(app, enrollment_file_name);
    if (!path) return std::unexpected(EnrollError::local_credential);
    auto enrolled = credential_file_exists(*path);
    if (!enrolled) return std::unexpected(EnrollError::local_credential);
    if (*enrolled) return std::unexpected(EnrollError::already_enrolled);

    const std::string_view code = platform::trim_white_space(input.code);
    const std::string_view name = platform::trim_white_space(input.name);
    if (!is_enrollment_code(code) || !is_device_name(name)) return std::unexpected(EnrollError::invalid_input);

    auto client = build_rollout_client(app.https_test_transport());
    if (!client) return std::unexpected(EnrollError::network);
    auto token = rollout_enroll(*client, code, name, app_version(app));
    if (!token) return std::unexpected(token.error());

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
    if (!*access) return gray_status(app);

    if (auto left = rollout_leave((*access)->client, (*access)->token); !left) return std::unexpected(left.error());
    if (auto removed = delete_credential_file(*path); !removed) return std::unexpected(removed.error());
    return gray_status(app);
}

}  // namespace qm::gray_update
