/*
 * Decides whether a window may use a command by testing its label and page URL one after the
 * other, stopping at the first test that fails. The shell guard runs that test with its own labels
 * and path and turns the verdict into an empty success or a refusal text.
 */
#include "shell/caller_check.h"

#include <algorithm>
#include <array>

#include "framework/app_scheme.h"

namespace qm::shell {

CallerVerdict check_caller_page(const framework::Caller& caller, const CallerPage& page) {
    if (!caller.url) return CallerVerdict::url_unreadable;
    const auto& url = *caller.url;
    if (std::find(page.labels.begin(), page.labels.end(), caller.label) == page.labels.end())
        return CallerVerdict::refused;
    if (!framework::is_app_internal_url(url)) return CallerVerdict::refused;
    if (url.path != page.path) return CallerVerdict::refused;
    if (page.no_query_or_fragment && (url.query || url.fragment)) return CallerVerdict::refused;
    if (page.no_userinfo_or_port && (!url.username.empty() || !url.password.empty() || url.port))
        return CallerVerdict::refused;
    return CallerVerdict::accepted;
}

std::expected<void, std::string> check_shell_caller(const framework::Caller& caller) {
    static constexpr std::array<std::string_view, 2> labels = {"prefs", "welcome"};
    // The two strictness flags stay false here, so "prefs" at /shell/index.html?tab=2 on the app
    // origin is accepted.
    switch (check_caller_page(caller, {.labels = labels, .path = shell_page_path})) {
        case CallerVerdict::accepted: return {};
        case CallerVerdict::url_unreadable: return std::unexpected(std::string(shell_unreadable));
        case CallerVerdict::refused: break;
    }
    return std::unexpected(std::string(shell_refusal));
}

}  // namespace qm::shell
