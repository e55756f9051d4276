#pragma once
// Who may use the gray-update commands: only the versions page in the window
// "versions" and the device-enrollment page in the window "gray-enrollment",
// each at the application's own origin with exactly its path and no query,
// fragment, user, password or port (an empty "?" or "#" counts as present).

#include <expected>
#include <string>
#include <string_view>

#include "framework/invocation.h"
#include "gray_update/gray_texts.h"

namespace qm::gray_update {

struct WindowPair {
    std::string_view label;
    std::string_view page;
};

inline constexpr WindowPair versions_pair{"versions", "versions.html"};
inline constexpr WindowPair enrollment_pair{"gray-enrollment", "gray-enrollment.html"};

// Accepts the calling window for the pair, or refuses with gray_window_refusal.
std::expected<void, std::string> check_gray_window(const framework::Caller& caller, const WindowPair& pair);

// The guards of the command table.
std::expected<void, std::string> check_versions_window(const framework::Caller& caller);
std::expected<void, std::string> check_enrollment_window(const framework::Caller& caller);
// gray_update_status: the enrollment pair for the label "gray-enrollment",
// the versions pair for every other label.
std::expected<void, std::string> check_status_window(const framework::Caller& caller);
// gray_update_enroll answers a refused caller with its word "unavailable".
std::expected<void, std::string> check_enroll_window(const framework::Caller& caller);

}  // namespace qm::gray_update
