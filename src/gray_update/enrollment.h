#pragma once
// Joining the gray channel with a one-time code from the enrollment window,
// and leaving it from the versions window. Both hold UpdateGate's busy flag
// across their requests. The bodies block on their requests: the command
// table runs them on the blocking pool, after the window guard.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "records/update_records.h"

namespace qm::gray_update {

// The enrollment code: exactly this many ASCII letters and digits.
inline constexpr std::size_t enrollment_code_length = 20;
// The device name: 1 to this many characters, none of them a control character.
inline constexpr std::size_t device_name_max_chars = 64;

// The word with which gray_update_enroll is refused ("busy").
std::string enroll_error_word(records::EnrollError error);

// The rules for the trimmed code and name.
bool is_enrollment_code(std::string_view code);
bool is_device_name(std::string_view name);

// Enrolls this device: the status afterwards, or the word of the refusal.
// When the issued token cannot be stored, the service is asked to drop it
// again and the answer is local_credential.
std::expected<records::GrayStatus, records::EnrollError> enroll_device(const framework::App& app,
                                                                        const records::EnrollInput& input);

// enroll_device with the refusal as its word, as the page receives it.
std::expected<records::GrayStatus, std::string> enroll_for_page(const framework::App& app,
                                                                const records::EnrollInput& input);

// Leaves the gray channel: the service drops the token (204 or 401), then the
// enrollment file goes. The status afterwards, or a sentence.
std::expected<records::GrayStatus, std::string> leave_gray_channel(const framework::App& app);

}  // namespace qm::gray_update
