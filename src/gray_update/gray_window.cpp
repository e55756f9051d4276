/*
 * Compares the calling window with a fixed pair of label and page and turns a mismatch into an
 * error. The named guards pick a pair and end in check_gray_window, so the strict test of the page
 * address exists once.
 */
#include "gray_update/gray_window.h"

#include <array>

#include "gray_update/enrollment.h"
#include "shell/caller_check.h"

namespace qm::gray_update {

std::expected<void, std::string> check_gray_window(const framework::Caller& caller, const WindowPair& pair) {
    const std::array<std::string_view, 1> labels{pair.label};
    const std::string path = "/" + std::string(pair.page);
    const shell::CallerPage page{
        .labels = labels, .path = path, .no_query_or_fragment = true, .no_userinfo_or_port = true};
    if (shell::check_caller_page(caller, page) != shell::CallerVerdict::accepted)
        return std::unexpected(std::string(gray_window_refusal));
    return {};
}

std::expected<void, std::string> check_versions_window(const framework::Caller& caller) {
    return check_gray_window(caller, versions_pair);
}

std::expected<void, std::string> check_enrollment_window(const framework::Caller& caller) {
    return check_gray_window(caller, enrollment_pair);
}

std::expected<void, std::string> check_status_window(const framework::Caller& caller) {
    // A caller with a foreign label is tested against the versions pair and refused there, because
    // its label does not match.
    return check_gray_window(caller, caller.label == enrollment_pair.label ? enrollment_pair : versions_pair);
}

std::expected<void, std::string> check_enroll_window(const framework::Caller& caller) {
    // The sentence from the inner check is dropped; the caller gets a word of EnrollError instead.
    if (check_enrollment_window(caller)) return {};
    return std::unexpected(enroll_error_word(records::EnrollError::unavailable));
}

}  // namespace qm::gray_update
